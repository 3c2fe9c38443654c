/*
 * Keeps two process-wide vectors sorted by subsystem at insertion, so start-up can walk them front
 * to back without sorting. A class registration first looks for a record to merge into, and its
 * properties are then slotted in by the same ordering rule.
 */
#include "module/registry.h"

#include <algorithm>

namespace w8 {
namespace {
// Function-local statics: the registries exist before the first static
// initializer of any other source file registers into them.
std::vector<ExportRecord>& exportTable() {
  static std::vector<ExportRecord> table;
  return table;
}
std::vector<ClassRecord>& classTable() {
  static std::vector<ClassRecord> table;
  return table;
}

bool before(Subsystem a, Subsystem b) { return static_cast<int>(a) < static_cast<int>(b); }
}  // namespace

void registerExport(Subsystem subsystem, Namespace ns, std::string name, ExportCreator creator) {
  auto& table = exportTable();
  // After every record of this subsystem or an earlier one.
  auto at = std::find_if(table.begin(), table.end(),
                         [&](const ExportRecord& r) { return before(subsystem, r.subsystem); });
  // With [Crypto, Database] in the table, a new Crypto export lands at index 1 and a new Database
  // one at the end.
  table.insert(at, ExportRecord{subsystem, std::move(ns), std::move(name), creator});
}

void registerClass(Subsystem subsystem, std::string typeName, Namespace ns, std::string jsName,
                   std::initializer_list<PropertySpec> properties) {
  auto& table = classTable();
  auto merged = std::find_if(table.begin(), table.end(), [&](const ClassRecord& r) {
    return r.typeName == typeName && r.ns == ns;
  });
  if (merged == table.end()) {
    auto at = std::find_if(table.begin(), table.end(),
                           [&](const ClassRecord& r) { return before(subsystem, r.subsystem); });
    // The insertion may reallocate, so only the returned iterator is valid afterwards.
    merged = table.insert(at, ClassRecord{subsystem, std::move(typeName), std::move(ns), {}, {}});
  }
  merged->jsName = std::move(jsName);
  auto& list = merged->properties;
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const PropertyRecord& p) { return before(subsystem, p.subsystem); });
  for (const PropertySpec& spec : properties) {
    at = list.insert(at, PropertyRecord{subsystem, std::string(spec.name.text), spec.method,
                                        napi_default, spec.isConstructor});
    // Steps past the new element; otherwise the specs would end up in reverse order.
    ++at;
  }
}

// Start-up holds pointers to these records while creators run, so an insertion then could leave
// them dangling.
const std::vector<ExportRecord>& exportRecords() { return exportTable(); }
const std::vector<ClassRecord>& classRecords() { return classTable(); }

}  // namespace w8
