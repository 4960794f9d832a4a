#pragma once
// EntityStore keeps the named entities found in text the user selects in
// other applications, with how often and where they were seen, in
// ~/.voxlet/entities.db, and keeps them as one list for the entity view,
// highest count first. One row per (name, type), names compared exactly.
//
// The list scales to a long year of use: the records live in place (a change
// touches only the records it names, never copies the list), one call of
// addEntities lands as one change, and `changes()` says which records it
// added or updated so that a view redraws only those.
//
// Threading: creation (open, schema, load) runs on the creating thread; every
// statement after that runs on the serial queue "com.voxlet.entitystore.db",
// and every change of the list runs on the main executor. `addEntities`
// may be called from any thread. Queued work holds the store weakly.
// Failures are logged under App and end only the one operation.
// Ownership: the selected-text entity tracker owns its store; destroying it
// lets queued statements finish, then closes the database.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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

// One change of the list, told after it is made. `reset`: the list was
// replaced as a whole (emptied); otherwise the records of `added` were
// appended and those of `updated` changed, and the list was put back in
// count order, which may have moved both.
struct EntityListChange {
  bool reset = false;
  std::vector<int64_t> added;
  std::vector<int64_t> updated;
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

  // The stored entities, highest count first, equal counts in the order they
  // came. A record stays at its address until a clear removes it (the reset
  // change is told before the records go). Main thread.
  const std::vector<const EntityRecord*>& entities() const { return ordered_; }
  const EntityRecord* entity(int64_t id) const;
  // How many records of one kind the list holds, at once. Main thread.
  size_t count(EntityType ofType) const { return typeCounts_[static_cast<size_t>(ofType)]; }
  // Told on the main thread after each change of the list.
  const Signal<EntityListChange>& changes() const { return changes_; }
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

  // What one write did to a row, for the list: a new record, or the new
  // values of an existing one.
  struct Written {
    std::optional<EntityRecord> inserted;
    int64_t rowId = 0;
    int32_t count = 0;
    std::string context;
    WallTime lastSeen;
    std::string sourceApp;
  };

  void openAndLoad();
  static std::optional<Written> upsert(SqliteDatabase& db, WallTime now, const ExtractedEntity& entity,
                                       const std::string& sourceApp, const std::string& confirmedBy);
  static void clear(Connection& connection, MainExecutor& main, const std::weak_ptr<EntityStore*>& self);
  void apply(std::vector<Written> written);
  void append(EntityRecord record);
  // Puts the list back in count order after the records of `moved` changed
  // or were appended: one pass over the list, the others keep their order.
  void reorder(const std::vector<const EntityRecord*>& moved);
  void removeAll();

  MainExecutor& main_;
  ModelsLoaded modelsLoaded_;
  std::filesystem::path dbPath_;
  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>();
  std::unordered_map<int64_t, EntityRecord> records_;  // by row id; node-based, so addresses hold
  std::vector<const EntityRecord*> ordered_;
  std::array<size_t, kAllEntityTypes.size()> typeCounts_{};
  Signal<EntityListChange> changes_;
  std::shared_ptr<EntityStore*> self_ = std::make_shared<EntityStore*>(this);  // liveness for main-thread hops
  std::unique_ptr<SerialQueue> dbQueue_;  // declared last: drains before the connection goes
};

}  // namespace voxlet
