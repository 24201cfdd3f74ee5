/*
 * Implements the sensor database and its user objects on top of the per-sensor state in SimWorld,
 * looked up by the name the device was opened with. A database object holds only its device and
 * index, and Impl::Db resolves the live database under the world lock on every call, so a closed
 * device or a deleted database shows up at once. A user carries a Binding of database, id and
 * extra fields: GetUser fills it, PutField changes it, and DbStore copies it and the user's
 * templates into the sensor. Identify acquires a live template and passes it to IdentifyMatch.
 */
#include <algorithm>

#include "TAVRIK_SDK.h"
#include "sdk_internal.h"
#include "sim_world.h"

using tavrik_sim::SensorDatabase;
using tavrik_sim::UserRecord;
using tavrik_sim::World;

struct C_TAVRIK_Database::Impl {
  C_TAVRIK_Device* device = nullptr;
  uint8_t index = 0;

  // The sensor's database, or null when the device is closed or holds none. Caller holds the lock.
  SensorDatabase* Db(int& rc) const {
    if (device == nullptr || !device->IsOpen()) {
      rc = TAVRIKERR_NOT_OPEN;
      return nullptr;
    }
    // sensor() creates an empty state on first use, so an unknown name yields a database with
    // exists false; the state is shared by every object opened under the same name and outlives
    // close.
    SensorDatabase& db = World().sensor(device->impl()->openName).db;
    // Only index 0 exists on the simulated sensor.
    if (index != 0 || !db.exists) {
      rc = TAVRIKERR_BASE_NOT_FOUND;
      return nullptr;
    }
    rc = TAVRIK_OK;
    return &db;
  }
};

// Which record of which sensor database a user object stands for.
struct C_TAVRIK_User::Binding {
  // Points at the Impl of the database that last bound this user through GetUser; it is null until
  // then, which makes DbStore and DbDelete return a bad-parameter error.
  const C_TAVRIK_Database::Impl* db = nullptr;
  std::string id;
  std::vector<std::string> fields;
};

namespace {

std::vector<UserRecord>::iterator FindUser(SensorDatabase& db, const std::string& id) {
  return std::find_if(db.users.begin(), db.users.end(),
                      [&id](const UserRecord& u) { return u.id == id; });
}

}  // namespace

C_TAVRIK_User::C_TAVRIK_User() : binding_(new Binding) {}
C_TAVRIK_User::~C_TAVRIK_User() = default;

int C_TAVRIK_User::PutField(uint32_t index, uint32_t size, const uint8_t* data) {
  // Field indexes are 1-based; index 0 is the id, which GetField reads but PutField refuses.
  if (index == 0 || (size > 0 && data == nullptr)) return TAVRIKERR_BADPARAMETER;
  // Grows the list with empty strings; e.g. PutField(3, ...) on an empty list leaves fields 1 and
  // 2 empty.
  if (binding_->fields.size() < index) binding_->fields.resize(index);
  binding_->fields[index - 1].assign(reinterpret_cast<const char*>(data), size);
  return TAVRIK_OK;
}

int C_TAVRIK_User::GetField(uint32_t index, uint32_t& size, const uint8_t*& data) const {
  const std::string* value = nullptr;
  if (index == 0) {
    value = &binding_->id;
  } else if (index <= binding_->fields.size()) {
    value = &binding_->fields[index - 1];
  } else {
    return TAVRIKERR_BADPARAMETER;
  }
  // The pointer refers into the user's own string, so it changes when that field is set again or
  // the user is rebound.
  size = static_cast<uint32_t>(value->size());
  data = reinterpret_cast<const uint8_t*>(value->data());
  return TAVRIK_OK;
}

int C_TAVRIK_User::DbStore() {
  if (binding_->db == nullptr) return TAVRIKERR_BADPARAMETER;
  // A record without templates is refused, so every record stored here gives IdentifyMatch at
  // least one reference template.
  if (GetNbTemplate() == 0) return TAVRIKERR_BADPARAMETER;
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  SensorDatabase* db = binding_->db->Db(rc);
  if (db == nullptr) return rc;
  // Only the fields declared by DbCreate are checked against their maximum size; extra fields are
  // cut off by the resize below, and missing ones become empty.
  for (size_t i = 0; i < db->fields.size(); ++i) {
    if (i < binding_->fields.size() && binding_->fields[i].size() > db->fields[i].second) {
      return TAVRIKERR_BADPARAMETER;
    }
  }
  UserRecord record;
  record.id = binding_->id;
  record.fields = binding_->fields;
  record.fields.resize(db->fields.size());
  for (const auto& t : impl()->templates) record.templates.push_back(t.data);
  auto it = FindUser(*db, record.id);
  // An existing id is replaced in place, so updating a user succeeds even when the database is
  // full; only new ids count against maxRecords.
  if (it != db->users.end()) {
    *it = std::move(record);
    return TAVRIK_OK;
  }
  if (db->users.size() >= db->maxRecords) return TAVRIKERR_DB_FULL;
  db->users.push_back(std::move(record));
  return TAVRIK_OK;
}

int C_TAVRIK_User::DbDelete() {
  if (binding_->db == nullptr) return TAVRIKERR_BADPARAMETER;
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  SensorDatabase* db = binding_->db->Db(rc);
  if (db == nullptr) return rc;
  auto it = FindUser(*db, binding_->id);
  if (it == db->users.end()) return TAVRIKERR_USER_NOT_FOUND;
  db->users.erase(it);
  return TAVRIK_OK;
}

C_TAVRIK_Database::C_TAVRIK_Database() : impl_(new Impl) {}
C_TAVRIK_Database::~C_TAVRIK_Database() = default;

int C_TAVRIK_Database::GetDatabase(C_TAVRIK_Device& device, uint8_t index) {
  // The device and index are kept even when the lookup fails, so a later DbCreate on the same
  // object can create the database.
  impl_->device = &device;
  impl_->index = index;
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  impl_->Db(rc);
  return rc;
}

int C_TAVRIK_Database::DbCreate(uint32_t maxRecords, uint32_t nbExtraFields,
                                const C_TAVRIK_FieldDescriptor& fields, uint8_t /*flags*/) {
  if (impl_->device == nullptr || !impl_->device->IsOpen()) return TAVRIKERR_NOT_OPEN;
  // nbExtraFields must agree with the descriptor's field count; the flags are ignored.
  if (impl_->index != 0 || maxRecords == 0 ||
      nbExtraFields != static_cast<uint32_t>(fields.GetNbField())) {
    return TAVRIKERR_BADPARAMETER;
  }
  std::lock_guard<std::mutex> lock(World().mutex());
  SensorDatabase& db = World().sensor(impl_->device->impl()->openName).db;
  if (db.exists) return TAVRIKERR_BASE_ALREADY_EXISTS;
  db = SensorDatabase();
  db.exists = true;
  db.maxRecords = maxRecords;
  db.fields = fields.impl()->fields;
  return TAVRIK_OK;
}

int C_TAVRIK_Database::DbDelete(uint8_t mode) {
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  SensorDatabase* db = impl_->Db(rc);
  if (db == nullptr) return rc;
  // Mode 0 empties the users but keeps the structure; mode 1 removes the database itself, so Db
  // reports BASE_NOT_FOUND until DbCreate runs again.
  if (mode == 0) {
    db->users.clear();
  } else if (mode == 1) {
    *db = SensorDatabase();
  } else {
    return TAVRIKERR_BADPARAMETER;
  }
  return TAVRIK_OK;
}

int C_TAVRIK_Database::GetUser(C_TAVRIK_User& user, uint32_t idSize, const uint8_t* id) {
  if (id == nullptr || idSize == 0) return TAVRIKERR_BADPARAMETER;
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  SensorDatabase* db = impl_->Db(rc);
  if (db == nullptr) return rc;
  // An unknown id still succeeds: the user is bound with empty fields and no templates, so DbStore
  // can add it.
  user.Reset();
  user.binding_->db = impl_.get();
  user.binding_->id.assign(reinterpret_cast<const char*>(id), idSize);
  user.binding_->fields.assign(db->fields.size(), std::string());
  auto it = FindUser(*db, user.binding_->id);
  if (it != db->users.end()) {
    user.binding_->fields = it->fields;
    int32_t index = 0;
    for (const auto& t : it->templates) {
      user.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, static_cast<uint32_t>(t.size()), t.data(), index);
    }
  }
  return TAVRIK_OK;
}

int C_TAVRIK_Database::GetNbUsedRecord(uint32_t& count) const {
  std::lock_guard<std::mutex> lock(World().mutex());
  int rc = TAVRIK_OK;
  SensorDatabase* db = impl_->Db(rc);
  if (db == nullptr) return rc;
  count = static_cast<uint32_t>(db->users.size());
  return TAVRIK_OK;
}

int C_TAVRIK_Database::Identify(uint32_t /*timeout*/, int farLevel, uint32_t callbackMask,
                                T_TAVRIK_CALLBACK callback, void* callbackArg,
                                C_TAVRIK_User& user) {
  {
    // The lock is released before Acquire, which takes the same non-recursive mutex itself; this
    // block only rejects a missing database before the capture wait.
    std::lock_guard<std::mutex> lock(World().mutex());
    int rc = TAVRIK_OK;
    if (impl_->Db(rc) == nullptr) return rc;
  }
  tavrik_sim::Acquisition acq;
  int rc = tavrik_sim::Acquire(*impl_->device->impl(), callbackMask, callback, callbackArg, acq);
  if (rc != TAVRIK_OK) return rc;
  C_TAVRIK_TemplateList live;
  int32_t index = 0;
  live.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, static_cast<uint32_t>(acq.fmr.size()), acq.fmr.data(),
                   index);
  return IdentifyMatch(farLevel, live, user);
}

int C_TAVRIK_Database::IdentifyMatch(int farLevel, const C_TAVRIK_TemplateList& search,
                                     C_TAVRIK_User& user) {
  // Users are copied under the lock so that matching and GetUser, which locks the mutex itself,
  // run without it.
  std::vector<UserRecord> users;
  {
    std::lock_guard<std::mutex> lock(World().mutex());
    int rc = TAVRIK_OK;
    SensorDatabase* db = impl_->Db(rc);
    if (db == nullptr) return rc;
    users = db->users;
  }
  // This is checked after the database, so a missing database is reported first.
  if (search.GetNbTemplate() == 0) return TAVRIKERR_BADPARAMETER;
  // Records are tried in stored order and the first match wins; any error other than NO_HIT, such
  // as a malformed stored template, ends the search.
  for (const UserRecord& record : users) {
    C_TAVRIK_TemplateList reference;
    int32_t index = 0;
    for (const auto& t : record.templates) {
      reference.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, static_cast<uint32_t>(t.size()), t.data(),
                            index);
    }
    int rc = tavrik_sim::MatchLists(farLevel, search, reference);
    if (rc == TAVRIK_OK) {
      return GetUser(user, static_cast<uint32_t>(record.id.size()),
                     reinterpret_cast<const uint8_t*>(record.id.data()));
    }
    if (rc != TAVRIKERR_NO_HIT) return rc;
  }
  return TAVRIKERR_NO_HIT;
}
