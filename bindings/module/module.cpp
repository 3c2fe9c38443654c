// Start-up entry of the module. Node calls napi_register_module_v1 once for
// each JavaScript environment (main thread or worker) that loads it; the
// registries were filled when the shared object was loaded (registry.h).
//
// A step that fails throws an Error naming the item (unless an exception is
// already pending) and start-up goes on with the next item: a namespace
// object that cannot be made or set skips that namespace's exports, and a
// class that cannot be defined or set is skipped.
#include <node_api.h>

#include <map>
#include <string>
#include <vector>

#include "module/instance.h"
#include "module/native_class.h"
#include "module/registry.h"
#include "module/result_buffers.h"
#include "module/status_error.h"

namespace w8 {
namespace {

void reportStartupFailure(napi_env env, napi_status status, std::string message) {
  throwStatusError(env, StatusError{status, std::move(message)});
}

// The object that holds a namespace's members: `exports` for none, otherwise
// a new object set on `exports` under the namespace's name.
bool namespaceObject(napi_env env, napi_value exports, const Namespace& ns, napi_value* target) {
  if (!ns) {
    *target = exports;
    return true;
  }
  napi_status status = napi_create_object(env, target);
  if (status != napi_ok) {
    reportStartupFailure(env, status, "Create export JavaScript Object [" + *ns + "] failed");
    return false;
  }
  napi_value name = nullptr;
  status = napi_create_string_utf8(env, ns->data(), ns->size(), &name);
  if (status == napi_ok) status = napi_set_property(env, exports, name, *target);
  if (status != napi_ok) {
    reportStartupFailure(env, status,
                         "Set exports Object [" + *ns + "] into exports object failed");
    return false;
  }
  return true;
}

napi_status setByName(napi_env env, napi_value object, const std::string& name, napi_value value) {
  napi_value key = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &key);
  if (status != napi_ok) return status;
  return napi_set_property(env, object, key, value);
}

void defineExports(napi_env env, napi_value exports, std::map<Namespace, napi_value>* namespaces) {
  std::map<Namespace, std::vector<const ExportRecord*>> grouped;
  for (const ExportRecord& record : exportRecords()) grouped[record.ns].push_back(&record);
  for (auto& [ns, records] : grouped) {
    napi_value target = nullptr;
    // A namespace that failed is remembered as null, so it is not tried again.
    bool made = namespaceObject(env, exports, ns, &target);
    (*namespaces)[ns] = made ? target : nullptr;
    if (!made) continue;
    for (const ExportRecord* record : records) {
      napi_value value = nullptr;
      StatusError error;
      if (!record->creator(env, &value, &error)) {
        throwStatusError(env, error);
        continue;
      }
      napi_status status = setByName(env, target, record->name, value);
      if (status != napi_ok) {
        reportStartupFailure(env, status, "Failed to register export `" + record->name + "`");
      }
    }
  }
}

// The methods go onto the prototype object after the class exists, not into
// the class template: that keeps "constructor" first among the prototype's
// own names, and leaves the check of `this` to the type-tagged unwrap (a
// template method would refuse a foreign `this` with V8's own TypeError
// before the method could report its unwrap error).
napi_status defineMethods(napi_env env, napi_value cls, const ClassRecord& record) {
  std::vector<napi_property_descriptor> methods;
  for (const PropertyRecord& property : record.properties) {
    if (property.isConstructor) continue;
    // A named function, so that `method.name` is the property's name.
    napi_value function = nullptr;
    napi_status status = napi_create_function(env, property.name.data(), property.name.size(),
                                              property.method, nullptr, &function);
    if (status != napi_ok) return status;
    methods.push_back(napi_property_descriptor{property.name.c_str(), nullptr, nullptr, nullptr,
                                               nullptr, function, property.attributes, nullptr});
  }
  napi_value prototype = nullptr;
  napi_status status = napi_get_named_property(env, cls, "prototype", &prototype);
  if (status != napi_ok || methods.empty()) return status;
  return napi_define_properties(env, prototype, methods.size(), methods.data());
}

void defineClass(napi_env env, const ClassRecord& record, napi_value target) {
  napi_callback constructor = factoryOnlyConstructor;
  for (const PropertyRecord& property : record.properties) {
    if (property.isConstructor) constructor = property.method;
  }
  std::string failure = "Failed to register class `" + record.jsName + "` generate by struct `" +
                        record.typeName + "`";
  napi_value cls = nullptr;
  napi_status status = napi_define_class(env, record.jsName.data(), record.jsName.size(),
                                         constructor, nullptr, 0, nullptr, &cls);
  if (status == napi_ok) status = defineMethods(env, cls, record);
  if (status != napi_ok) {
    reportStartupFailure(env, status, std::move(failure));
    return;
  }
  rememberClassConstructor(env, record.jsName, cls);
  status = setByName(env, target, record.jsName, cls);
  if (status != napi_ok) reportStartupFailure(env, status, std::move(failure));
}

void defineClasses(napi_env env, napi_value exports, std::map<Namespace, napi_value>* namespaces) {
  for (const ClassRecord& record : classRecords()) {
    if (record.properties.empty()) continue;
    auto found = namespaces->find(record.ns);
    if (found == namespaces->end()) {
      napi_value target = nullptr;
      bool made = namespaceObject(env, exports, record.ns, &target);
      found = namespaces->emplace(record.ns, made ? target : nullptr).first;
    }
    if (found->second != nullptr) defineClass(env, record, found->second);
  }
}

}  // namespace
}  // namespace w8

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  std::map<w8::Namespace, napi_value> namespaces;
  w8::moduleInstance(env);
  w8::setUpResultBuffers(env);
  w8::defineExports(env, exports, &namespaces);
  w8::defineClasses(env, exports, &namespaces);
  return exports;
}
