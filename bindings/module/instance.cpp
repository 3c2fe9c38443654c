#include "module/instance.h"

namespace w8 {
namespace {
// A napi_ref is a plain handle, so deleting the instance alone would not release the references;
// each is deleted first.
void deleteInstance(napi_env env, void* data, void*) {
  auto* instance = static_cast<ModuleInstance*>(data);
  for (auto& [name, ref] : instance->classConstructors) napi_delete_reference(env, ref);
  for (auto& [creator, ref] : instance->functions) napi_delete_reference(env, ref);
  for (napi_ref ref : {instance->bufferFrom, instance->stepResult, instance->slab}) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  for (const auto& memo : instance->unwrapMemos) {
    if (memo.object != nullptr) napi_delete_reference(env, memo.object);
  }
  delete instance;
}
}  // namespace

ModuleInstance* moduleInstance(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    return static_cast<ModuleInstance*>(data);
  }
  auto* instance = new ModuleInstance();
  // If storing fails nothing is kept, and the next call tries again.
  if (napi_set_instance_data(env, instance, deleteInstance, nullptr) != napi_ok) {
    delete instance;
    return nullptr;
  }
  return instance;
}

void rememberClassConstructor(napi_env env, std::string_view jsName, napi_value constructor) {
  ModuleInstance* instance = moduleInstance(env);
  if (instance == nullptr) return;
  napi_ref ref = nullptr;
  if (napi_create_reference(env, constructor, 1, &ref) != napi_ok) return;
  // try_emplace leaves an existing entry untouched, so the old reference is deleted before being
  // overwritten; otherwise it would leak.
  auto [entry, inserted] = instance->classConstructors.try_emplace(std::string(jsName), ref);
  if (!inserted) {
    napi_delete_reference(env, entry->second);
    entry->second = ref;
  }
}

bool createFunction(napi_env env, std::string_view jsName, std::string_view nativeName,
                    napi_callback body, ExportCreator creator, napi_value* result,
                    StatusError* error) {
  napi_status status =
      napi_create_function(env, jsName.data(), jsName.size(), body, nullptr, result);
  if (status != napi_ok) {
    return fail(error, status, "Failed to register function `" + std::string(nativeName) + "`");
  }
  napi_ref ref = nullptr;
  ModuleInstance* instance = moduleInstance(env);
  if (instance != nullptr && napi_create_reference(env, *result, 0, &ref) == napi_ok) {
    instance->functions.emplace_back(creator, ref);
  }
  return true;
}

}  // namespace w8
