#include "core/entity_store.h"

#include <algorithm>

#include "core/sqlite_database.h"
#include "core/transcription_record.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {
namespace {

void logApp(LogLevel level, const std::string& message) { log(level, LogCategory::App, message); }

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entities (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "name TEXT NOT NULL,\n"
    "type TEXT NOT NULL,\n"
    "subcategory TEXT,\n"
    "context TEXT,\n"
    "count INTEGER DEFAULT 1,\n"
    "first_seen REAL NOT NULL,\n"
    "last_seen REAL NOT NULL,\n"
    "source_app TEXT,\n"
    "confirmed_by TEXT DEFAULT 'apple',\n"
    "UNIQUE(name, type)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_type ON entities(type);\n"
    "CREATE INDEX IF NOT EXISTS idx_count ON entities(count DESC);\n";

bool isUnusableDatabase(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void sortByCount(std::vector<EntityRecord>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
}

}  // namespace

std::string EntityRecord::displayType() const {
  std::string text(displayName(type));
  if (subcategory && !subcategory->empty()) text += "/" + *subcategory;
  return text;
}

std::filesystem::path EntityStore::defaultPath() { return paths::voxletDirectory() / "entities.db"; }

EntityStore::EntityStore(MainExecutor& main, ModelsLoaded modelsLoaded, Executor* dbQueueHost)
    : EntityStore(main, std::move(modelsLoaded), defaultPath(), dbQueueHost) {}

EntityStore::EntityStore(MainExecutor& main, ModelsLoaded modelsLoaded, std::filesystem::path dbPath,
                         Executor* dbQueueHost)
    : main_(main),
      modelsLoaded_(std::move(modelsLoaded)),
      dbPath_(std::move(dbPath)),
      dbQueue_(dbQueueHost ? std::make_unique<SerialQueue>("com.voxlet.entitystore.db", *dbQueueHost)
                           : std::make_unique<SerialQueue>("com.voxlet.entitystore.db")) {
  (void)ensureDirectory(dbPath_.parent_path());
  openAndLoad();
}

EntityStore::~EntityStore() { dbQueue_.reset(); }

void EntityStore::openAndLoad() {
  auto opened = SqliteDatabase::open(dbPath_);
  if (!opened.ok()) {
    logApp(LogLevel::ERROR, "Failed to open entities database");
    return;
  }
  if (Status readable = (*opened)->verifyReadable(); !readable.ok() && isUnusableDatabase(readable.error().code)) {
    // NOTE: the file is left untouched for the user to repair or remove.
    logApp(LogLevel::ERROR, "Entities database is unreadable (" + readable.error().message + "): " +
                                dbPath_.string() + " is left as it is; entities are not saved this session");
    return;
  }
  SqliteDatabase& db = **opened;
  connection_->db = std::move(opened).value();
  logApp(LogLevel::DEBUG, "Opened entities database at " + dbPath_.string());

  if (Status s = db.exec(kSchema); !s.ok()) logApp(LogLevel::ERROR, "Create entities table error: " + s.error().message);

  auto select = db.prepare(
      "SELECT id, name, type, subcategory, context, count, first_seen, last_seen, source_app, confirmed_by\n"
      "FROM entities ORDER BY count DESC;");
  if (!select.ok()) {
    logApp(LogLevel::ERROR, "Failed to prepare select entities statement");
    return;
  }
  std::vector<EntityRecord> list;
  for (;;) {
    auto step = select->step();
    if (!step.ok()) {
      logApp(LogLevel::ERROR, "Failed to read entity rows: " + step.error().message);
      break;
    }
    if (*step == SqliteStatement::Step::done) break;
    auto name = select->columnText(1);
    auto typeText = select->columnText(2);
    if (!name || !typeText) continue;
    auto type = entityTypeFromRaw(*typeText);
    if (!type) continue;
    EntityRecord record;
    record.id = select->columnInt64(0);
    record.name = std::move(*name);
    record.type = *type;
    record.subcategory = select->columnText(3);
    record.context = select->columnText(4);
    record.count = select->columnInt(5);
    record.firstSeen = wallTimeFromSecondsSince1970(select->columnDouble(6));
    record.lastSeen = wallTimeFromSecondsSince1970(select->columnDouble(7));
    record.sourceApp = select->columnText(8).value_or("");
    record.confirmedBy = select->columnText(9).value_or("apple");
    list.push_back(std::move(record));
  }
  size_t count = list.size();
  entities_.set(std::move(list));
  logApp(LogLevel::INFO, "Loaded " + std::to_string(count) + " entities from database");
}

std::vector<EntityRecord> EntityStore::entities(EntityType ofType) const {
  std::vector<EntityRecord> list;
  for (const auto& record : entities_.get())
    if (record.type == ofType) list.push_back(record);
  sortByCount(list);
  return list;
}

void EntityStore::addEntities(const std::vector<ExtractedEntity>& found, const std::string& sourceApp) {
  std::weak_ptr<Connection> weakConnection = connection_;
  std::weak_ptr<EntityStore*> weakSelf = self_;
  MainExecutor* main = &main_;
  for (const auto& entity : found) {
    std::string confirmedBy = modelsLoaded_ && modelsLoaded_() ? "gliner2" : "apple";
    dbQueue_->post([weakConnection, weakSelf, main, entity, sourceApp, confirmedBy] {
      if (auto connection = weakConnection.lock()) upsert(*connection, *main, weakSelf, entity, sourceApp, confirmedBy);
    });
  }
  main_.post([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto list = (*self)->entities_.get();
    sortByCount(list);
    (*self)->entities_.set(std::move(list));
  });
}

void EntityStore::upsert(Connection& connection, MainExecutor& main, const std::weak_ptr<EntityStore*>& self,
                         const ExtractedEntity& entity, const std::string& sourceApp, const std::string& confirmedBy) {
  if (!connection.db) {
    logApp(LogLevel::ERROR, "Database not open");
    return;
  }
  SqliteDatabase& db = *connection.db;
  WallTime now = main.clock().now();
  double nowSeconds = secondsSince1970(now);

  struct Existing {
    int64_t rowId;
    int32_t count;
    std::string context;
  };
  std::optional<Existing> existing;
  {
    auto select = db.prepare("SELECT id, count, context FROM entities WHERE name = ? AND type = ?;");
    if (!select.ok()) {
      logApp(LogLevel::ERROR, "Failed to prepare select statement");
      return;
    }
    if (!select->bind(1, entity.name).ok() || !select->bind(2, rawValue(entity.type)).ok()) return;
    auto found = select->step();
    if (!found.ok()) return;
    if (*found == SqliteStatement::Step::row)
      existing = Existing{select->columnInt64(0), select->columnInt(1), select->columnText(2).value_or("")};
  }  // the query is finalized before the write

  if (existing) {
    int64_t rowId = existing->rowId;
    int32_t count = existing->count;
    const std::string& storedContext = existing->context;
    std::string newContext = entity.context.value_or("");
    if (newContext.empty() || newContext == storedContext) return;

    auto update = db.prepare("UPDATE entities SET count = ?, context = ?, last_seen = ?, source_app = ? WHERE id = ?;");
    if (!update.ok()) {
      logApp(LogLevel::ERROR, "Failed to prepare update statement");
      return;
    }
    // NOTE: saturates instead of wrapping past the 32-bit count the rows are read as.
    int32_t newCount = count == INT32_MAX ? count : count + 1;
    bool bound = update->bind(1, newCount).ok() && update->bind(2, newContext).ok() &&
                 update->bind(3, nowSeconds).ok() && update->bind(4, sourceApp).ok() && update->bind(5, rowId).ok();
    if (!bound) return;
    auto step = update->step();
    if (!step.ok() || *step != SqliteStatement::Step::done) return;
    main.post([self, rowId, newCount, newContext, now, sourceApp] {
      auto alive = self.lock();
      if (!alive) return;
      auto list = (*alive)->entities_.get();
      auto it = std::find_if(list.begin(), list.end(), [&](const EntityRecord& r) { return r.id == rowId; });
      if (it == list.end()) return;
      it->count = newCount;
      it->context = newContext;
      it->lastSeen = now;
      it->sourceApp = sourceApp;
      (*alive)->entities_.set(std::move(list));
    });
    return;
  }

  auto insert = db.prepare(
      "INSERT INTO entities (name, type, subcategory, context, count, first_seen, last_seen, source_app, confirmed_by)\n"
      "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?);");
  if (!insert.ok()) {
    logApp(LogLevel::ERROR, "Failed to prepare insert statement");
    return;
  }
  auto bindOptional = [&](int index, const std::optional<std::string>& value) {
    return value ? insert->bind(index, *value) : insert->bindNull(index);
  };
  bool bound = insert->bind(1, entity.name).ok() && insert->bind(2, rawValue(entity.type)).ok() &&
               bindOptional(3, entity.subcategory).ok() && bindOptional(4, entity.context).ok() &&
               insert->bind(5, nowSeconds).ok() && insert->bind(6, nowSeconds).ok() && insert->bind(7, sourceApp).ok() &&
               insert->bind(8, confirmedBy).ok();
  if (!bound) return;
  auto step = insert->step();
  if (!step.ok() || *step != SqliteStatement::Step::done) return;
  EntityRecord record;
  record.id = db.lastInsertRowId();
  record.name = entity.name;
  record.type = entity.type;
  record.subcategory = entity.subcategory;
  record.context = entity.context;
  record.count = 1;
  record.firstSeen = now;
  record.lastSeen = now;
  record.sourceApp = sourceApp;
  record.confirmedBy = confirmedBy;
  main.post([self, record = std::move(record)] {
    auto alive = self.lock();
    if (!alive) return;
    auto list = (*alive)->entities_.get();
    list.push_back(record);
    (*alive)->entities_.set(std::move(list));
  });
}

void EntityStore::clearAll() {
  std::weak_ptr<Connection> weakConnection = connection_;
  std::weak_ptr<EntityStore*> weakSelf = self_;
  MainExecutor* main = &main_;
  dbQueue_->post([weakConnection, weakSelf, main] {
    if (auto connection = weakConnection.lock()) clear(*connection, *main, weakSelf);
  });
}

void EntityStore::clear(Connection& connection, MainExecutor& main, const std::weak_ptr<EntityStore*>& self) {
  if (!connection.db) return;
  if (Status s = connection.db->exec("DELETE FROM entities;"); !s.ok()) {
    logApp(LogLevel::ERROR, "Clear entities error: " + s.error().message);
    return;
  }
  main.post([self] {
    if (auto alive = self.lock()) (*alive)->entities_.set({});
  });
  logApp(LogLevel::INFO, "Cleared all entities");
}

}  // namespace voxlet
