// Matching exports and the sensor's own user database.
#include <cstdio>
#include <cstring>
#include <string>

#include "device_api/Tavrik_API.h"
#include "device_api/device_session.h"
#include "device_api/record_format.h"

namespace tavrik_api {
namespace {

// Passed as the level argument to every VerifyMatch, Verify, IdentifyMatch and Identify call in
// this file, so all matches run at the same setting.
constexpr int kFarLevel = 5;
// Given to the live Verify call as its callback mask, together with CaptureCallback and the
// session as context.
constexpr uint32_t kVerifyCallbackMask = 199;
// One character is left for the terminator, so an id or name cut by Field still fits a
// TAVRIK_API_USER_FIELD_SIZE buffer.
constexpr size_t kMaxIdChars = TAVRIK_API_USER_FIELD_SIZE - 1;

// Flushes at once, so a message is already out before the SDK code that follows it runs.
void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// At most 19 characters of a caller's text.
std::string Field(const char* text) {
  // A null pointer gives an empty string; VerifyFP reads an empty id as "no user to check".
  std::string s;
  if (text == nullptr) return s;
  // Stops at the first NUL or at kMaxIdChars, whichever comes first, so text without a terminator
  // is never read past that limit.
  for (size_t i = 0; i < kMaxIdChars && text[i] != '\0'; ++i) s += text[i];
  return s;
}

// Points into the string's own storage, so the pointer is only good while that string lives
// unchanged; each caller passes a local that outlives the SDK call.
const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Every database call in this file uses database 0 of the session's device; on failure it prints a
// message and returns the SDK code.
int OpenDatabase(DeviceSession& session, C_TAVRIK_Database& db) {
  int rc = db.GetDatabase(session.device(), 0);
  if (rc != 0) Print("\n\nError in finding base");
  return rc;
}

// Returns exactly size bytes of the field, embedded NULs included; a failed GetField or a null
// data pointer gives an empty string.
std::string UserField(const C_TAVRIK_User& user, uint32_t index) {
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  if (user.GetField(index, size, data) != 0 || data == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace
}  // namespace tavrik_api

using tavrik_api::DeviceSession;

extern "C" {

// search holds count templates of TAVRIK_API_TEMPLATE_SIZE bytes each, back to back, and reference
// holds one; *matched becomes 1 only when VerifyMatch returns 0.
int CompareTemplates(const unsigned char* search, const unsigned char* reference, int count,
                     int* matched) {
  // Cleared first, so every early return leaves it at 0.
  if (matched != nullptr) *matched = 0;
  DeviceSession session;
  session.Open();  // a closed device makes the match below report the error
  C_TAVRIK_TemplateList searchList, referenceList;
  // Out parameter of PutTemplate, reused by every call below.
  int32_t index = 0;
  // With count 3 the templates start at offsets 0, one template size and two template sizes; a
  // count of 0 or less puts no template at all.
  for (int i = 0; i < count; ++i) {
    // A null search is passed on as null for each entry and is not offset.
    int rc = searchList.PutTemplate(
        TAVRIK_TEMPLATE_ISO_FMR, TAVRIK_API_TEMPLATE_SIZE,
        search == nullptr ? nullptr : search + static_cast<size_t>(i) * TAVRIK_API_TEMPLATE_SIZE,
        index);
    if (rc != 0) {
      tavrik_api::Print("Put Template failed for search template list");
      return rc;
    }
  }
  // reference must hold a full TAVRIK_API_TEMPLATE_SIZE bytes, as the length is fixed here.
  int rc = referenceList.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, TAVRIK_API_TEMPLATE_SIZE, reference,
                                     index);
  if (rc != 0) return rc;
  rc = session.device().VerifyMatch(tavrik_api::kFarLevel, searchList, referenceList);
  // Only the bad-parameter code prints a message; any other code is returned silently.
  if (rc == TAVRIKERR_BADPARAMETER) tavrik_api::Print("\n tavrk bad parameter");
  if (matched != nullptr) *matched = rc == 0 ? 1 : 0;
  return rc;
}

// Captures a live finger for up to timeout and verifies it against one reference template of
// referenceLen bytes; a negative timeout or length is passed as 0.
int verifyLive(int timeout, const unsigned char* reference, int referenceLen) {
  DeviceSession session;
  session.Open();
  C_TAVRIK_TemplateList list;
  int32_t index = 0;
  int rc = list.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR,
                            referenceLen < 0 ? 0u : static_cast<uint32_t>(referenceLen), reference,
                            index);
  if (rc != 0) return rc;
  // The session is the callback context, so CaptureCallback can time the acquisition on it; it
  // lives on the stack until Verify returns.
  return session.device().Verify(static_cast<uint32_t>(timeout < 0 ? 0 : timeout),
                                 tavrik_api::kFarLevel, list, tavrik_api::kVerifyCallbackMask,
                                 &tavrik_api::CaptureCallback, &session);
}

// Identifies tmpl against the sensor's database; with a non-empty userId the identified user's
// field 0 must also equal it (cut to kMaxIdChars), giving 0 on a match and -1 for a different
// user.
int VerifyFP(const char* userId, int templateLen, const unsigned char* tmpl) {
  DeviceSession session;
  int rc = session.Open();
  // A failed Open ends the call here, unlike the exports that leave the error to the SDK call.
  if (rc != 0) return rc;
  C_TAVRIK_Database db;
  rc = tavrik_api::OpenDatabase(session, db);
  if (rc != 0) return rc;
  C_TAVRIK_TemplateList list;
  int32_t index = 0;
  rc = list.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR,
                        templateLen < 0 ? 0u : static_cast<uint32_t>(templateLen), tmpl, index);
  if (rc != 0) return rc;
  C_TAVRIK_User user;
  rc = db.IdentifyMatch(tavrik_api::kFarLevel, list, user);
  const std::string wanted = tavrik_api::Field(userId);
  // With userId "A17" an identified user whose field 0 is "A17" gives 0, and "B02" gives -1; a
  // null or empty userId returns IdentifyMatch's code.
  if (rc == 0 && !wanted.empty()) return tavrik_api::UserField(user, 0) == wanted ? 0 : -1;
  return rc;
}

// Identifies a live finger against the database and copies fields 0, 1 and 2 of the user into
// buffers of TAVRIK_API_USER_FIELD_SIZE bytes; on failure the buffers are left untouched.
int GetIdentification(char* userId, char* first, char* second, int timeout) {
  DeviceSession session;
  session.Open();
  C_TAVRIK_Database db;
  int rc = tavrik_api::OpenDatabase(session, db);
  if (rc != 0) return rc;
  C_TAVRIK_User user;
  rc = db.Identify(static_cast<uint32_t>(timeout < 0 ? 0 : timeout), tavrik_api::kFarLevel, 0,
                   nullptr, nullptr, user);
  if (rc != 0) return rc;
  // CopyText returns without writing for a null buffer, so a caller may pass null for a field it
  // does not want.
  tavrik_api::CopyText(tavrik_api::UserField(user, 0), userId, TAVRIK_API_USER_FIELD_SIZE);
  tavrik_api::CopyText(tavrik_api::UserField(user, 1), first, TAVRIK_API_USER_FIELD_SIZE);
  tavrik_api::CopyText(tavrik_api::UserField(user, 2), second, TAVRIK_API_USER_FIELD_SIZE);
  return 0;
}

// Stores a user with the id as its key, first and second as fields 1 and 2, and one template.
int AddUser(const char* userId, const char* first, const char* second, const unsigned char* tmpl,
            int templateLen) {
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  C_TAVRIK_Database db;
  // Any failure to open database 0 is taken as "no database yet" and leads to creating it.
  if (db.GetDatabase(session.device(), 0) != 0) {
    C_TAVRIK_FieldDescriptor fields;
    fields.PutField(15, "First");
    fields.PutField(15, "Last");
    // The 2 matches the two field descriptors put above; a creation failure returns its code
    // before any user work.
    rc = db.DbCreate(500, 2, fields, 0);
    if (rc != 0) return rc;
    tavrik_api::Print("\n\nDatabase Created");
  }
  const std::string id = tavrik_api::Field(userId), f1 = tavrik_api::Field(first),
                    f2 = tavrik_api::Field(second);
  C_TAVRIK_User user;
  // The id goes in as its bytes without a terminator, at most kMaxIdChars of them.
  rc = db.GetUser(user, static_cast<uint32_t>(id.size()), tavrik_api::Bytes(id));
  if (rc != 0) return rc;
  int32_t index = 0;
  rc = user.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR,
                        templateLen < 0 ? 0u : static_cast<uint32_t>(templateLen), tmpl, index);
  if (rc != 0) return rc;
  // GetIdentification reads fields 1 and 2 back into its first and second buffers; field 0 is read
  // as the id.
  rc = user.PutField(1, static_cast<uint32_t>(f1.size()), tavrik_api::Bytes(f1));
  if (rc != 0) return rc;
  rc = user.PutField(2, static_cast<uint32_t>(f2.size()), tavrik_api::Bytes(f2));
  if (rc != 0) return rc;
  // Each earlier step returns its own code without reaching DbStore.
  return user.DbStore();
}

// Opens only an existing database (it never creates one) and deletes the record whose id matches
// userId after cutting.
int DeleteUser(const char* userId) {
  DeviceSession session;
  session.Open();
  C_TAVRIK_Database db;
  int rc = tavrik_api::OpenDatabase(session, db);
  if (rc != 0) return rc;
  const std::string id = tavrik_api::Field(userId);
  C_TAVRIK_User user;
  rc = db.GetUser(user, static_cast<uint32_t>(id.size()), tavrik_api::Bytes(id));
  if (rc != 0) return rc;
  return user.DbDelete();
}

// Calls DbDelete on database 0; when it cannot be opened the SDK code is returned instead.
int DeleteAll(void) {
  DeviceSession session;
  session.Open();
  C_TAVRIK_Database db;
  int rc = tavrik_api::OpenDatabase(session, db);
  if (rc != 0) return rc;
  return db.DbDelete(0);
}

}  // extern "C"
