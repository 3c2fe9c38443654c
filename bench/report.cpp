/*
 * Turns the collected groups of entries into the printed report: header lines, an aligned table,
 * remarks and a list of goals with verdicts. Report::print makes every table cell a string first,
 * because a column's width depends on its longest cell, and only then prints. The goals are worked
 * out from the same entries, looked up by group id and engine label, so those strings must match
 * the ones given when the groups were filled. A missing or failed figure becomes NAN, passes
 * through the divisions and ends as "not measured".
 */
#include "report.h"

#include <algorithm>
#include <cmath>

namespace bench {

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three. For 1234567 that is at i = 1
    // and i = 4, giving 1,234,567; the test on i keeps 100 from starting with one.
    if (i && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_rate(double ops_per_sec) {
  // Rates from 100 up are rounded to whole numbers; slower ones, such as commits on a slow disk,
  // keep one decimal.
  if (ops_per_sec >= 100)
    return with_commas(uint64_t(std::llround(ops_per_sec)));
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", ops_per_sec);
  return buf;
}

std::string format_bytes(double bytes) {
  char buf[32];
  const double mib = bytes / (1024.0 * 1024.0);
  // Half a MiB prints as "512 KiB", 5.3 MiB keeps its decimal, and 12.6 MiB is rounded to "13
  // MiB".
  if (mib < 1)
    snprintf(buf, sizeof buf, "%.0f KiB", bytes / 1024.0);
  else
    snprintf(buf, sizeof buf, mib >= 10 ? "%.0f MiB" : "%.1f MiB", mib);
  return buf;
}

namespace {

std::string format_ratio(double r) {
  char buf[32];
  snprintf(buf, sizeof buf, r >= 10 ? "%.1fx" : "%.2fx", r);
  return buf;
}

std::string format_percent(double r) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.0f%%", r * 100);
  return buf;
}

// Null when this engine was left out of the run, so callers must check.
const Entry *self_of(const Group &g) {
  for (const Entry &e : g.entries)
    if (e.self)
      return &e;
  return nullptr;
}

// This engine's figure against a peer's, or against the disk's own limit.
std::string ratio_cell(const Group &g, const Entry &e) {
  if (e.self)
    return "";
  const Entry *self = self_of(g);
  if (!self)
    return "";
  if (!self->m.ok || !e.m.ok)
    return "n/a";
  // Above 1 means this engine is faster: 3,000,000 against a peer's 1,000,000 gives "3.00x".
  // Against the disk, 400 of 500 gives "w8 at 80%".
  const double r = self->m.ops_per_sec / e.m.ops_per_sec;
  return e.disk_limit ? "w8 at " + format_percent(r) : format_ratio(r);
}

std::string disk_cell(const Entry &e) {
  // Workloads that report no sizes leave the cell empty, which also keeps a raw size of 0 out of
  // the division.
  if (!e.m.ok || !e.m.disk_bytes || !e.m.raw_bytes)
    return "";
  return format_bytes(double(e.m.disk_bytes)) + " = " + format_ratio(double(e.m.disk_bytes) / double(e.m.raw_bytes)) +
         " raw";
}

// The width must be at least 3, or the unsigned subtraction wraps. At 90, a longer text keeps 87
// characters and the dots.
std::string clipped(const std::string &s, size_t width) {
  return s.size() <= width ? s : s.substr(0, width - 3) + "...";
}

struct Column {
  const char *title;
  bool right;
};

// table_rows fills its cells in this order, one per column, so a change here needs the same change
// there.
constexpr Column kColumns[] = {{"workload", false}, {"engine", false},        {"ops/s", true},
                               {"w8 / peer", true}, {"on disk / raw", false}, {"peak RSS", true},
                               {"notes", false}};
constexpr size_t kColumnCount = std::size(kColumns);
using Row = std::vector<std::string>;

void print_row(FILE *out, const Row &row, const std::vector<size_t> &width) {
  std::string line;
  for (size_t c = 0; c < kColumnCount; ++c) {
    // Needs width[c] to be no less than the cell's length, as the unsigned difference would wrap;
    // print takes the widths from these same rows.
    const size_t pad = width[c] - row[c].size();
    if (c)
      line += "  ";
    if (kColumns[c].right)
      line += std::string(pad, ' ') + row[c];
    else
      line += row[c] + (c + 1 < kColumnCount ? std::string(pad, ' ') : "");
  }
  fprintf(out, "%s\n", line.c_str());
}

std::vector<Row> table_rows(const std::vector<Group> &groups) {
  std::vector<Row> rows;
  for (const Group &g : groups) {
    bool first = true;
    for (const Entry &e : g.entries) {
      // Only a group's first row carries the title. The notes column shows the error in place of
      // the note when the run failed.
      rows.push_back({first ? g.title : "", e.engine, e.m.ok ? format_rate(e.m.ops_per_sec) : "not available",
                      ratio_cell(g, e), disk_cell(e), e.m.ok ? format_bytes(e.m.peak_kib * 1024.0) : "",
                      clipped(e.m.ok ? e.note : e.m.error, 90)});
      first = false;
    }
    rows.push_back({});  // a blank line between workloads
  }
  return rows;
}

// ---- Goals ---------------------------------------------------------------

struct GoalLine {
  std::string goal, figures, verdict;
};

// ops/s of an entry that succeeded, else NAN.
double rate(const Entry *e) { return e && e->m.ok ? e->m.ops_per_sec : NAN; }

// The fastest successful peer of a group, or null.
const Entry *fastest_peer(const Group *g) {
  // Entries are compared with a strict >, so the earlier of two equal peers stays.
  const Entry *best = nullptr;
  if (g)
    for (const Entry &e : g->entries)
      if (!e.self && !e.disk_limit && e.m.ok && (!best || e.m.ops_per_sec > best->m.ops_per_sec))
        best = &e;
  return best;
}

std::string verdict(bool measured, bool met) { return !measured ? "not measured" : met ? "met" : "missed"; }

GoalLine against_fastest(const Report &r, const char *id, const char *goal, double need) {
  const Group *g = r.group(id);
  const Entry *self = g ? self_of(*g) : nullptr, *peer = fastest_peer(g);
  const double ratio = rate(self) / rate(peer);
  if (std::isnan(ratio))
    return {goal, "", verdict(false, false)};
  // peer is not null here: a null one has the rate NAN, and the test above has already returned.
  return {goal, format_ratio(ratio) + " " + peer->engine, verdict(true, ratio >= need)};
}

std::vector<GoalLine> goals(const Report &r) {
  std::vector<GoalLine> lines;
  {
    GoalLine line{"random reads, 1 thread: >= 3x LevelDB, 2x RocksDB, 4x SQLite", "", ""};
    const Group *g = r.group("read1");
    const Entry *self = g ? self_of(*g) : nullptr;
    bool measured = false, met = true;
    for (auto [peer, need] : {std::pair{"LevelDB", 3.0}, {"RocksDB", 2.0}, {"SQLite", 4.0}}) {
      const double ratio = rate(self) / rate(r.find("read1", peer));
      // A peer that was not run or failed is passed over and does not count against the goal, but
      // one measured peer below its factor is enough to miss it. With 3.50x LevelDB and 1.80x
      // RocksDB the verdict is "missed", since 1.8 is under 2.
      if (std::isnan(ratio))
        continue;
      measured = true;
      met = met && ratio >= need;
      line.figures += (line.figures.empty() ? "" : ", ") + format_ratio(ratio) + " " + peer;
    }
    line.verdict = verdict(measured, met);
    lines.push_back(line);
  }
  {
    // The "read8" group exists only if 8 is among the reader thread counts; otherwise the ratio is
    // NAN.
    const Group *g1 = r.group("read1"), *g8 = r.group("read8");
    const double ratio = rate(g8 ? self_of(*g8) : nullptr) / rate(g1 ? self_of(*g1) : nullptr);
    lines.push_back({"8 reader threads: >= 6x one thread", std::isnan(ratio) ? "" : format_ratio(ratio),
                     verdict(!std::isnan(ratio), ratio >= 6)});
  }
  lines.push_back(against_fastest(r, "scan", "full scan: >= 5x the fastest peer", 5));
  lines.push_back(against_fastest(r, "seq", "sequential fill: >= 2x the fastest peer", 2));
  lines.push_back(against_fastest(r, "rand", "random fill: >= the fastest peer", 1));
  {
    const Group *g = r.group("durable");
    const Entry *self = g ? self_of(*g) : nullptr, *disk = r.find("durable", "disk");
    const double ratio = rate(self) / rate(disk);
    lines.push_back({"durable commits: >= 80% of the disk's limit",
                     std::isnan(ratio) ? "" : format_percent(ratio) + " of " + format_rate(rate(disk)) + "/s",
                     verdict(!std::isnan(ratio), ratio >= 0.8)});
  }
  {
    // Judged by eye: the cost should step with the depth, not follow N.
    GoalLine line{"random-read cost grows with depth, not N", "", "see figures"};
    for (const Group &g : r.groups) {
      const Entry *self = g.id.rfind("scale-", 0) == 0 ? self_of(g) : nullptr;
      if (!self || !self->m.ok)
        continue;
      char buf[64];
      snprintf(buf, sizeof buf, "%.0f ns", 1e9 / self->m.ops_per_sec);
      // The size is read back from the group id: "scale-100000" without its first 6 characters
      // gives 100000, printed as 100,000.
      line.figures += (line.figures.empty() ? "" : "; ") + with_commas(std::stoull(g.id.substr(6))) + ": " + buf +
                      (self->note.empty() ? "" : " (" + self->note + ")");
    }
    if (line.figures.empty())
      line.verdict = verdict(false, false);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Returns null for a workload that did not run. The pointer leads into groups and is valid only
// until that vector changes.
const Group *Report::group(const std::string &group_id) const {
  for (const Group &g : groups)
    if (g.id == group_id)
      return &g;
  return nullptr;
}

const Entry *Report::find(const std::string &group_id, const std::string &engine) const {
  if (const Group *g = group(group_id))
    for (const Entry &e : g->entries)
      if (e.engine == engine)
        return &e;
  return nullptr;
}

void Report::print(FILE *out) const {
  for (const std::string &line : header)
    fprintf(out, "%s\n", line.c_str());
  fprintf(out, "\n");

  std::vector<Row> rows = table_rows(groups);
  Row titles;
  for (const Column &c : kColumns)
    titles.push_back(c.title);
  std::vector<size_t> width;
  for (const std::string &t : titles)
    width.push_back(t.size());
  // Goes by row.size() because the blank rows between workloads have no cells at all.
  for (const Row &row : rows)
    for (size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], row[c].size());
  print_row(out, titles, width);
  Row rule;
  for (size_t c = 0; c < kColumnCount; ++c)
    rule.push_back(std::string(width[c], '-'));
  print_row(out, rule, width);
  for (const Row &row : rows) {
    // print_row reads a cell for every column, so the empty rows must not reach it.
    if (row.empty())
      fprintf(out, "\n");
    else
      print_row(out, row, width);
  }
  for (const std::string &line : remarks)
    fprintf(out, "%s\n", line.c_str());

  fprintf(out, "\nGoals of this engine, read off the table:\n");
  const std::vector<GoalLine> lines = goals(*this);
  size_t goal_width = 0;
  for (const GoalLine &l : lines)
    goal_width = std::max(goal_width, l.goal.size());
  // The * in the format takes an int, hence the cast. The 12 for the verdict is the length of "not
  // measured", the longest one in use.
  for (const GoalLine &l : lines)
    fprintf(out, "  %-*s  %-12s  %s\n", int(goal_width), l.goal.c_str(), l.verdict.c_str(), l.figures.c_str());
}

}  // namespace bench
