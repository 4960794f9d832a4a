#pragma once
// EntityStore keeps the named entities found in text the user selects in
// other applications, with how often and where they were seen, in
// ~/.voxlet/entities.db, and publishes them as one list for the entity view.
// One row per (name, type), names compared exactly.
//
// Threading: creation (open, schema, load) runs on the creating thread; every
// statement after that runs on the serial queue "com.voxlet.entitystore.db",
// and every change of `entities()` runs on the main executor. `addEntities`
// may be called from any thread. Queued work holds the store weakly.
// Failures are logged under App and end only the one operation.
// Ownership: the selected-text entity tracker owns its store; destroying it
// lets queued statements finish, then closes the database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/entity_types.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/observable.h"

namespace voxlet {

class SqliteDatabase;

struct EntityRecord {
  int64_t id = 0;
  std::string name;
  EntityType type = EntityType::other;
  std::optional<std::string> subcategory;
  std::optional<std::string> context;
  int32_t count = 1;
  WallTime firstSeen;
  WallTime lastSeen;
  std::string sourceApp;
  std::string confirmedBy = "apple";

  // "Place" or "Place/city".
  std::string displayType() const;
  bool operator==(const EntityRecord&) const = default;
};

class EntityStore {
 public:
  // Answers whether the entity models are loaded at the moment of the call
  // (the extraction service's isLoaded); must be callable from any thread.
  using ModelsLoaded = std::function<bool()>;

  // `dbQueueHost`, when given, runs the database queue's work (tests pass
  // their virtual-time executor); otherwise the queue has its own thread.
  EntityStore(MainExecutor& main, ModelsLoaded modelsLoaded, Executor* dbQueueHost = nullptr);
  EntityStore(MainExecutor& main, ModelsLoaded modelsLoaded, std::filesystem::path dbPath,
              Executor* dbQueueHost = nullptr);
  ~EntityStore();
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  static std::filesystem::path defaultPath();  // ~/.voxlet/entities.db

  const Published<std::vector<EntityRecord>>& entities() const { return entities_; }
  const std::filesystem::path& dbPath() const { return dbPath_; }

  // Records of one kind, highest count first, ties in list order. Main thread.
  std::vector<EntityRecord> entities(EntityType ofType) const;

  // Returns at once; the writes follow on the database queue.
  void addEntities(const std::vector<ExtractedEntity>& found, const std::string& sourceApp);
  // Returns at once; deletes every row, then empties the list.
  void clearAll();

 private:
  struct Connection {
    std::unique_ptr<SqliteDatabase> db;  // touched only on the database queue after creation
  };

  void openAndLoad();
  static void upsert(Connection& connection, MainExecutor& main, const std::weak_ptr<EntityStore*>& self,
                     const ExtractedEntity& entity, const std::string& sourceApp, const std::string& confirmedBy);
  static void clear(Connection& connection, MainExecutor& main, const std::weak_ptr<EntityStore*>& self);

  MainExecutor& main_;
  ModelsLoaded modelsLoaded_;
  std::filesystem::path dbPath_;
  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>();
  Published<std::vector<EntityRecord>> entities_;
  std::shared_ptr<EntityStore*> self_ = std::make_shared<EntityStore*>(this);  // liveness for main-thread hops
  std::unique_ptr<SerialQueue> dbQueue_;  // declared last: drains before the connection goes
};

}  // namespace voxlet
