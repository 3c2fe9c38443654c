// Load-time registries of the module. Each subsystem's registration routine
// runs once per process while the shared object is loaded (a static
// initializer, see LoadTimeRegistration) and appends records; start-up
// (module.cpp) reads them for every JavaScript environment that loads the
// module. Nothing changes them after load.
//
// Records of the crypto subsystem come before those of the database
// bindings, whatever order the static initializers happen to run in: every
// record carries its subsystem and the registry keeps them in subsystem
// order, then in load order.
//
// Class records merge: a record whose native type name and namespace match
// an earlier one sets the JavaScript name again and appends its properties.
// "No namespace" (the exports object) is a namespace of its own.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/status_error.h"

namespace w8 {

enum class Subsystem : unsigned char { Crypto = 0, Database = 1 };

// A namespace object on the exports object, or none (the exports object).
using Namespace = std::optional<std::string>;

// Makes the value of an export for one environment, or fails.
using ExportCreator = bool (*)(napi_env env, napi_value* result, StatusError* error);

struct ExportRecord {
  Subsystem subsystem;
  Namespace ns;
  std::string name;
  ExportCreator creator;
};

// A property name known at compile time. A name holding a NUL character,
// the one way building a PropertyRecord can fail, does not compile.
struct PropertyName {
  std::string_view text;
  template <std::size_t N>
  consteval PropertyName(const char (&literal)[N]) : text(literal, N - 1) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (literal[i] == '\0') throw "property names must not contain NUL";
    }
  }
};

struct PropertyRecord {
  Subsystem subsystem;
  std::string name;
  napi_callback method;
  napi_property_attributes attributes;
  bool isConstructor;
};

// What a class registration lists: its constructor, then methods. Methods
// have the attributes napi_default (not writable, enumerable or configurable).
struct PropertySpec {
  PropertyName name;
  napi_callback method;
  bool isConstructor;
};
inline PropertySpec constructorProperty(napi_callback method) {
  return {"constructor", method, true};
}
inline PropertySpec methodProperty(PropertyName name, napi_callback method) {
  return {name, method, false};
}

struct ClassRecord {
  Subsystem subsystem;  // of the first record merged into it
  std::string typeName;
  Namespace ns;
  std::string jsName;
  std::vector<PropertyRecord> properties;
};

void registerExport(Subsystem subsystem, Namespace ns, std::string name, ExportCreator creator);
void registerClass(Subsystem subsystem, std::string typeName, Namespace ns, std::string jsName,
                   std::initializer_list<PropertySpec> properties);

// Read by start-up: exports in subsystem order, merged class records.
const std::vector<ExportRecord>& exportRecords();
const std::vector<ClassRecord>& classRecords();

// Runs a subsystem's registration routine when the shared object is loaded:
//   static const w8::LoadTimeRegistration registration(registerCryptoRecords);
struct LoadTimeRegistration {
  explicit LoadTimeRegistration(void (*routine)()) { routine(); }
};

}  // namespace w8
