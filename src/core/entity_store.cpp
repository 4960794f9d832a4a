#include "core/entity_store.h"

#include <algorithm>
#include <unordered_set>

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
  const size_t count = list.size();
  for (auto& record : list) append(std::move(record));
  logApp(LogLevel::INFO, "Loaded " + std::to_string(count) + " entities from database");
}

const EntityRecord* EntityStore::entity(int64_t id) const {
  const auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<EntityRecord> EntityStore::entities(EntityType ofType) const {
  // The list is in count order already, so a filter keeps it.
  std::vector<EntityRecord> list;
  list.reserve(count(ofType));
  for (const EntityRecord* record : ordered_)
    if (record->type == ofType) list.push_back(*record);
  return list;
}

void EntityStore::addEntities(const std::vector<ExtractedEntity>& found, const std::string& sourceApp) {
  if (found.empty()) return;
  std::vector<std::string> confirmations;
  confirmations.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i)
    confirmations.push_back(modelsLoaded_ && modelsLoaded_() ? "gliner2" : "apple");
  std::weak_ptr<Connection> weakConnection = connection_;
  std::weak_ptr<EntityStore*> weakSelf = self_;
  MainExecutor* main = &main_;
  // NOTE: one task and one transaction for the whole call, and one change of
  // the list for it on the main thread: a selection of thirty entities costs
  // the list one pass, not thirty copies of it.
  dbQueue_->post([weakConnection, weakSelf, main, found, sourceApp, confirmations = std::move(confirmations)] {
    auto connection = weakConnection.lock();
    if (!connection) return;
    if (!connection->db) {
      logApp(LogLevel::ERROR, "Database not open");
      return;
    }
    SqliteDatabase& db = *connection->db;
    const bool inTransaction = db.exec("BEGIN;").ok();
    std::vector<Written> written;
    for (size_t i = 0; i < found.size(); ++i)
      if (auto change = upsert(db, main->clock().now(), found[i], sourceApp, confirmations[i]))
        written.push_back(std::move(*change));
    if (inTransaction && !db.exec("COMMIT;").ok()) {
      logApp(LogLevel::ERROR, "Failed to save entities");
      (void)db.exec("ROLLBACK;");
      return;
    }
    if (written.empty()) return;
    main->post([weakSelf, written = std::move(written)]() mutable {
      if (auto alive = weakSelf.lock()) (*alive)->apply(std::move(written));
    });
  });
}

std::optional<EntityStore::Written> EntityStore::upsert(SqliteDatabase& db, WallTime now, const ExtractedEntity& entity,
                                                        const std::string& sourceApp, const std::string& confirmedBy) {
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
      return std::nullopt;
    }
    if (!select->bind(1, entity.name).ok() || !select->bind(2, rawValue(entity.type)).ok()) return std::nullopt;
    auto found = select->step();
    if (!found.ok()) return std::nullopt;
    if (*found == SqliteStatement::Step::row)
      existing = Existing{select->columnInt64(0), select->columnInt(1), select->columnText(2).value_or("")};
  }  // the query is finalized before the write

  if (existing) {
    int64_t rowId = existing->rowId;
    int32_t count = existing->count;
    const std::string& storedContext = existing->context;
    std::string newContext = entity.context.value_or("");
    if (newContext.empty() || newContext == storedContext) return std::nullopt;

    auto update = db.prepare("UPDATE entities SET count = ?, context = ?, last_seen = ?, source_app = ? WHERE id = ?;");
    if (!update.ok()) {
      logApp(LogLevel::ERROR, "Failed to prepare update statement");
      return std::nullopt;
    }
    // NOTE: saturates instead of wrapping past the 32-bit count the rows are read as.
    int32_t newCount = count == INT32_MAX ? count : count + 1;
    bool bound = update->bind(1, newCount).ok() && update->bind(2, newContext).ok() &&
                 update->bind(3, nowSeconds).ok() && update->bind(4, sourceApp).ok() && update->bind(5, rowId).ok();
    if (!bound) return std::nullopt;
    auto step = update->step();
    if (!step.ok() || *step != SqliteStatement::Step::done) return std::nullopt;
    Written written;
    written.rowId = rowId;
    written.count = newCount;
    written.context = std::move(newContext);
    written.lastSeen = now;
    written.sourceApp = sourceApp;
    return written;
  }

  auto insert = db.prepare(
      "INSERT INTO entities (name, type, subcategory, context, count, first_seen, last_seen, source_app, confirmed_by)\n"
      "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?);");
  if (!insert.ok()) {
    logApp(LogLevel::ERROR, "Failed to prepare insert statement");
    return std::nullopt;
  }
  auto bindOptional = [&](int index, const std::optional<std::string>& value) {
    return value ? insert->bind(index, *value) : insert->bindNull(index);
  };
  bool bound = insert->bind(1, entity.name).ok() && insert->bind(2, rawValue(entity.type)).ok() &&
               bindOptional(3, entity.subcategory).ok() && bindOptional(4, entity.context).ok() &&
               insert->bind(5, nowSeconds).ok() && insert->bind(6, nowSeconds).ok() && insert->bind(7, sourceApp).ok() &&
               insert->bind(8, confirmedBy).ok();
  if (!bound) return std::nullopt;
  auto step = insert->step();
  if (!step.ok() || *step != SqliteStatement::Step::done) return std::nullopt;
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
  Written written;
  written.rowId = record.id;
  written.inserted = std::move(record);
  return written;
}

void EntityStore::append(EntityRecord record) {
  const int64_t id = record.id;
  auto [it, fresh] = records_.try_emplace(id, std::move(record));
  if (!fresh) return;
  ordered_.push_back(&it->second);
  ++typeCounts_[static_cast<size_t>(it->second.type)];
}

void EntityStore::apply(std::vector<Written> written) {
  EntityListChange change;
  std::vector<const EntityRecord*> moved;
  for (auto& write : written) {
    if (write.inserted) {
      if (records_.count(write.rowId)) continue;
      append(std::move(*write.inserted));
      change.added.push_back(write.rowId);
      moved.push_back(ordered_.back());
      continue;
    }
    const auto it = records_.find(write.rowId);
    if (it == records_.end()) continue;  // cleared since the write
    EntityRecord& record = it->second;
    record.count = write.count;
    record.context = std::move(write.context);
    record.lastSeen = write.lastSeen;
    record.sourceApp = std::move(write.sourceApp);
    if (std::find(change.updated.begin(), change.updated.end(), write.rowId) == change.updated.end()) {
      change.updated.push_back(write.rowId);
      moved.push_back(&record);
    }
  }
  if (moved.empty()) return;
  reorder(moved);
  changes_.notify(change);
}

void EntityStore::reorder(const std::vector<const EntityRecord*>& moved) {
  // The others were in count order before and kept their counts, so they
  // still are: the moved records are merged into them, each placed as a
  // stable sort would place it (after every higher count, and among equal
  // counts by where it stood).
  const std::unordered_set<const EntityRecord*> isMoved(moved.begin(), moved.end());
  std::vector<std::pair<const EntityRecord*, size_t>> placed;
  placed.reserve(moved.size());
  for (size_t i = 0; i < ordered_.size(); ++i)
    if (isMoved.count(ordered_[i])) placed.emplace_back(ordered_[i], i);
  auto before = [](const EntityRecord* a, size_t aAt, const EntityRecord* b, size_t bAt) {
    return a->count > b->count || (a->count == b->count && aAt < bAt);
  };
  std::sort(placed.begin(), placed.end(),
            [&](const auto& a, const auto& b) { return before(a.first, a.second, b.first, b.second); });
  std::vector<const EntityRecord*> merged;
  merged.reserve(ordered_.size());
  size_t next = 0;
  for (size_t i = 0; i < ordered_.size(); ++i) {
    const EntityRecord* record = ordered_[i];
    if (isMoved.count(record)) continue;
    while (next < placed.size() && before(placed[next].first, placed[next].second, record, i))
      merged.push_back(placed[next++].first);
    merged.push_back(record);
  }
  for (; next < placed.size(); ++next) merged.push_back(placed[next].first);
  ordered_ = std::move(merged);
}

void EntityStore::removeAll() {
  // The change goes out while the records are still there: a view lets go
  // of them before they are freed.
  auto gone = std::move(records_);
  records_ = {};
  ordered_.clear();
  typeCounts_ = {};
  changes_.notify(EntityListChange{true, {}, {}});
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
    if (auto alive = self.lock()) (*alive)->removeAll();
  });
  logApp(LogLevel::INFO, "Cleared all entities");
}

}  // namespace voxlet
