/* A stand-in for another Node addon loaded in the same process: it wraps
 * plain objects around records of its own, so the tests can hand such an
 * object to this module's classes. */
#include <node_api.h>
#include <stdlib.h>

static void finalize(napi_env env, void *data, void *hint) {
  (void)env;
  (void)hint;
  free(data);
}

static napi_value make_wrapped(napi_env env, napi_callback_info info) {
  (void)info;
  napi_value object;
  if (napi_create_object(env, &object) != napi_ok) return NULL;
  char *record = malloc(1);
  if (record == NULL) return NULL;
  record[0] = 'Z';
  if (napi_wrap(env, object, record, finalize, NULL, NULL) != napi_ok) {
    free(record);
    return NULL;
  }
  return object;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  if (napi_create_function(env, "makeWrapped", NAPI_AUTO_LENGTH, make_wrapped, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "makeWrapped", fn) != napi_ok)
    return NULL;
  return exports;
}
