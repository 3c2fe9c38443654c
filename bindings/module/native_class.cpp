#include "module/native_class.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "module/call_frame.h"
#include "module/convert.h"
#include "module/instance.h"

namespace w8 {
namespace {
thread_local bool t_constructing = false;

// The records of this thread's environments that are attached to objects,
// with their class. A record is listed from its wrap to its finalizer, so a
// pointer napi_unwrap hands back is read as a record only while it is one of
// ours of the expected class. One hash lookup checks what the object's type
// tag would, without the second private-property lookup on every call.
using LiveRecords = std::unordered_map<const void*, const NativeType*>;
thread_local LiveRecords* t_liveRecords = nullptr;
thread_local bool t_liveRecordsEnded = false;

// Ends the table with its thread. Finalizers the host might run after that
// still end their records; they no longer find them listed.
struct LiveRecordsOwner {
  ~LiveRecordsOwner() {
    delete t_liveRecords;
    t_liveRecords = nullptr;
    t_liveRecordsEnded = true;
  }
};

LiveRecords* liveRecords() {
  if (t_liveRecords == nullptr && !t_liveRecordsEnded) {
    thread_local LiveRecordsOwner owner;
    t_liveRecords = new LiveRecords();
  }
  return t_liveRecords;
}

// The finalizer every record is wrapped with: takes the record off the list
// before its own finalizer (the hint) ends it, so that its address, once
// reused, is never read as this record.
void finalizeListed(napi_env env, void* record, void* hint) {
  if (t_liveRecords != nullptr) t_liveRecords->erase(record);
  reinterpret_cast<napi_finalize>(hint)(env, record, nullptr);
}

std::string unwrapMessage(const NativeType& type, UnwrapRole role) {
  std::string name(type.jsName);
  switch (role) {
    case UnwrapRole::Shared:
      return "Failed to unwrap shared reference of `" + name + "` type from napi value";
    case UnwrapRole::Exclusive:
      return "Failed to unwrap exclusive reference of `" + name + "` type from napi value";
    case UnwrapRole::Recover:
      break;
  }
  return "Failed to recover `" + name + "` type from napi value";
}

class ConstructionFlag {
 public:
  ConstructionFlag() : previous_(t_constructing) { t_constructing = true; }
  ~ConstructionFlag() { t_constructing = previous_; }
  ConstructionFlag(const ConstructionFlag&) = delete;
  ConstructionFlag& operator=(const ConstructionFlag&) = delete;

 private:
  bool previous_;
};

bool lookUpConstructor(napi_env env, const char* name, napi_value* constructor,
                       StatusError* error) {
  napi_status status = napi_invalid_arg;
  ModuleInstance* instance = moduleInstance(env);
  if (instance != nullptr) {
    auto entry = instance->classConstructors.find(std::string_view(name));
    if (entry != instance->classConstructors.end()) {
      status = napi_get_reference_value(env, entry->second, constructor);
      if (status == napi_ok && *constructor == nullptr) status = napi_generic_failure;
    }
  }
  if (status != napi_ok) {
    return fail(error, status, "Failed to get constructor of class `" + std::string(name) + "`");
  }
  return true;
}

// The last objects unwrapped, most recent first (ModuleInstance::unwrapMemos).
// A memo counts only while its weak reference still reaches `object` itself:
// an object that is still alive still holds the record it was wrapped with
// (only the record's finalizer, after the object is gone, ends it), and that
// record is of the memo's class.
bool recallUnwrap(napi_env env, ModuleInstance* instance, napi_value object, const NativeType& type,
                  void** record) {
  auto& memos = instance->unwrapMemos;
  for (std::size_t i = 0; i < std::size(memos); ++i) {
    if (memos[i].type != &type) continue;
    napi_value last = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, memos[i].object, &last) != napi_ok || last == nullptr ||
        napi_strict_equals(env, object, last, &same) != napi_ok || !same) {
      continue;
    }
    *record = memos[i].record;
    std::rotate(memos, memos + i, memos + i + 1);
    return true;
  }
  return false;
}

// Puts the object first among the memos; the least recent one goes. A
// reference that cannot be made leaves the memos as they were.
void rememberUnwrap(napi_env env, ModuleInstance* instance, napi_value object,
                    const NativeType& type, void* record) {
  napi_ref ref = nullptr;
  if (napi_create_reference(env, object, 0, &ref) != napi_ok) return;
  auto& memos = instance->unwrapMemos;
  auto& oldest = memos[std::size(memos) - 1];
  if (oldest.object != nullptr) napi_delete_reference(env, oldest.object);
  std::rotate(memos, memos + std::size(memos) - 1, memos + std::size(memos));
  memos[0] = {&type, ref, record};
}
}  // namespace

bool unwrapRecord(napi_env env, napi_value object, const NativeType& type, UnwrapRole role,
                  void** record, StatusError* error) {
  ModuleInstance* instance = moduleInstance(env);
  if (instance != nullptr && recallUnwrap(env, instance, object, type, record)) return true;
  // napi_unwrap refuses anything but an object that carries a record; the
  // record may be another addon's, so it counts only when listed under the
  // expected class.
  void* found = nullptr;
  napi_status status = napi_unwrap(env, object, &found);
  if (status != napi_ok) return fail(error, status, unwrapMessage(type, role));
  if (found == nullptr || t_liveRecords == nullptr) {
    return fail(error, napi_invalid_arg, unwrapMessage(type, role));
  }
  auto entry = t_liveRecords->find(found);
  if (entry == t_liveRecords->end() || entry->second != &type) {
    return fail(error, napi_invalid_arg, unwrapMessage(type, role));
  }
  *record = found;
  if (instance != nullptr) rememberUnwrap(env, instance, object, type, found);
  return true;
}

napi_status wrapRecord(napi_env env, napi_value object, const NativeType& type, void* record,
                       napi_finalize finalize) {
  LiveRecords* live = liveRecords();
  if (live == nullptr) return napi_generic_failure;
  // Wrap first, tag second: napi_wrap refuses an object that already holds
  // a record (ours or another addon's), so a tag only ever lands on an object
  // whose record is ours. Tagging first would leave our tag on a foreign
  // object whenever the wrap then failed, and it would be read as our record.
  napi_status status =
      napi_wrap(env, object, record, finalizeListed, reinterpret_cast<void*>(finalize), nullptr);
  if (status != napi_ok) return status;
  status = napi_type_tag_object(env, object, &type.tag);
  if (status != napi_ok) {
    void* removed = nullptr;
    napi_remove_wrap(env, object, &removed);  // the caller still owns and ends the record
    return status;
  }
  live->insert_or_assign(record, &type);
  return napi_ok;
}

bool constructionFlagSet() { return t_constructing; }

bool constructInstance(napi_env env, const NativeType& type, void* record, napi_finalize finalize,
                       napi_value* instance, StatusError* error) {
  const std::string_view name(type.jsName);
  napi_value constructor = nullptr;
  bool ok = lookUpConstructor(env, type.jsName, &constructor, error);
  if (ok) {
    napi_status status;
    {
      ConstructionFlag flag;
      status = napi_new_instance(env, constructor, 0, nullptr, instance);
    }
    if (status != napi_ok) {
      ok = fail(error, status, "Failed to construct class `" + std::string(name) + "`");
    } else if ((status = wrapRecord(env, *instance, type, record, finalize)) != napi_ok) {
      ok = fail(error, status, "Failed to wrap native object of class `" + std::string(name) + "`");
    }
  }
  if (!ok) finalize(env, record, nullptr);
  return ok;
}

bool requireNewTarget(napi_env env, napi_callback_info info, const char* jsName,
                      StatusError* error) {
  napi_value target = nullptr;
  napi_status status = napi_get_new_target(env, info, &target);
  if (status == napi_ok && target != nullptr) return true;
  return fail(error, status == napi_ok ? napi_invalid_arg : status,
              "Class constructor " + std::string(jsName) + " cannot be invoked without 'new'");
}

napi_value factoryOnlyConstructor(napi_env env, napi_callback_info info) {
  if (constructionFlagSet()) return nullptr;
  CallFrame<0> call;
  StatusError error;
  napi_value result = nullptr;
  if (!call.fetch(env, info, &error) || !getUndefined(env, &result, &error)) {
    return throwStatusError(env, error);
  }
  return result;
}

}  // namespace w8
