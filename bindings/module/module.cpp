// Start-up entry of the module. Node calls napi_register_module_v1 once for
// each JavaScript environment (main thread or worker) that loads it.
#include <node_api.h>

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  (void)env;
  return exports;
}
