// The report of a lossless merge as a JSON document (report_version 1):
// for every input what each of its targets, instruments, arrays,
// correlations and tables became, the tables written per kind, and every
// warning.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/json_text.h"
#include "merge/lossless_merge.h"
#include "merge/refs.h"

namespace tolvane::lossless {

namespace {

// Appends JSON text.
class Json {
public:
  // Adds no separator and escapes nothing, so it suits ready JSON words such as null and true;
  // text from a file goes through string().
  Json &raw(const char *text) {
    out_ += text;
    return *this;
  }
  Json &string(const std::string &text) {
    out_ += json_string(text);
    return *this;
  }
  Json &number(long long v) {
    out_ += std::to_string(v);
    return *this;
  }
  // JSON has no way to write NaN or an infinity, so those become null. 17 significant digits are
  // enough for a double to be read back as the same value.
  Json &real(double v) {
    if (!std::isfinite(v))
      return raw("null");
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    out_ += text;
    return *this;
  }
  // Leaves the text ending in a blank, which is how comma() knows that the value coming next needs
  // no separator.
  Json &key(const char *name) {
    comma();
    string(name);
    out_ += ": ";
    return *this;
  }
  // Puts its own separator in front, so objects in a list need no item(): a second open('{') after
  // a closed object gives "}, {".
  Json &open(char c) {
    comma();
    out_ += c;
    return *this;
  }
  // Nothing checks that brackets match; the caller pairs each open() with a close() of the right
  // character. A list closed straight after opening comes out as [].
  Json &close(char c) {
    out_ += c;
    return *this;
  }
  // Before a value in a list.
  Json &item() {
    comma();
    return *this;
  }
  const std::string &text() const { return out_; }

private:
  // Values are separated by ", "; nothing comes between an opening
  // bracket or a key's ": " and its first value.
  void comma() {
    // The last character is all the state there is. After {"a": 1 the text ends in 1, so the next
    // key gets ", " first; after {"a": it ends in a blank and the value follows directly.
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '[' &&
        out_.back() != '{')
      out_ += ", ";
  }
  std::string out_;
};

// Lists an input's tables of one EXTNAME with the name each has in the output. A fate's named is
// an index into the list of its own kind, so outputs and extname must belong together; a mismatch
// would look up the wrong table.
void named_list(Json &j, const char *key,
                const std::vector<NamedTable> &outputs, const InputPlan &in,
                const char *extname, bool withMerged) {
  j.key(key).open('[');
  for (const TableFate &f : in.fates) {
    if (f.named < 0 || f.hdu->extname != extname)
      continue;
    const NamedTable &o = outputs[static_cast<std::size_t>(f.named)];
    const std::string &name = f.name;
    j.open('{');
    j.key("name").string(name);
    j.key("hdu").number(f.hdu->number);
    j.key("output_name");
    // A table that nothing in the output refers to stays in the list, with null for its name.
    if (o.referenced)
      j.string(o.name);
    else
      j.raw("null");
    if (withMerged) {
      // A united table counts as merged too; the extra key then carries the fate's note.
      j.key("merged").raw(f.action == "merged" || f.action == "united"
                              ? "true"
                              : "false");
      if (f.action == "united")
        j.key("united").string(f.note);
    }
    j.close('}');
  }
  j.close(']');
}

} // namespace

// Builds the whole document in one walk over a finished plan: the inputs first, then the totals,
// the cuts and the warnings. It changes nothing in the plan, but each input's file must still be
// there, since its HDUs are read for their numbers, names and row counts.
std::string report_json(const Plan &plan) {
  Json j;
  j.open('{');
  j.key("report_version").number(1);
  j.key("output").string(plan.output);
  j.key("inputs").open('[');
  for (const InputPlan &in : plan.inputs) {
    j.open('{');
    j.key("path").string(in.path);
    j.key("targets").open('[');
    for (const TargetRow &t : in.targets) {
      j.open('{');
      j.key("name").string(t.name);
      j.key("target_id").number(t.id);
      j.key("output_id");
      // Output ids start at 1 and targetNames at 0, so id 1 has its name at index 0. An id of 0 or
      // less means the target is not in the output, and its id, name and rule are all null.
      if (t.output > 0)
        j.number(t.output);
      else
        j.raw("null");
      j.key("output_name");
      if (t.output > 0)
        j.string(plan.targetNames[static_cast<std::size_t>(t.output - 1)]);
      else
        j.raw("null");
      j.key("rule");
      if (t.output > 0)
        j.string(t.rule);
      else
        j.raw("null");
      // Written for dropped targets as well; a separation that is not finite becomes null through
      // real().
      j.key("separation_arcsec").real(t.separation);
      j.close('}');
    }
    j.close(']');
    named_list(j, "instruments", plan.wavelengths, in,
               "OI_WAVELENGTH", false);
    named_list(j, "arrays", plan.arrays, in, "OI_ARRAY",
               true);
    named_list(j, "correlations", plan.corrs, in,
               "OI_CORR", false);
    j.key("tables").open('[');
    for (const Hdu &hdu : in.file->hdus()) {
      // Fates are matched by the address of the Hdu, so they must point into this very list and
      // not at copies. Walking the HDUs outside keeps the tables in file order, and an HDU without
      // a fate is passed over.
      const TableFate *fate = nullptr;
      for (const TableFate &f : in.fates)
        if (f.hdu == &hdu)
          fate = &f;
      if (fate == nullptr)
        continue;
      j.open('{');
      j.key("hdu").number(hdu.number);
      j.key("extname").string(hdu.extname);
      j.key("extver");
      if (hdu.hasExtver)
        j.number(hdu.extver);
      else
        j.raw("null");
      j.key("action").string(fate->action);
      j.key("rows").number(hdu.rows);
      // A dropped table reports 0 here whatever its rowsOut holds.
      j.key("rows_out").number(fate->action == "dropped" ? 0 : fate->rowsOut);
      j.key("output_hdu");
      if (fate->outputHdu > 0)
        j.number(fate->outputHdu);
      else
        j.raw("null");
      if (fate->joined >= 0) {
        // Where its records are in the output table, unless ordering
        // them by date scattered them.
        const JoinedTable &out =
            plan.joins.tables[static_cast<std::size_t>(fate->joined)];
        j.key("output_rows");
        // Both ends are included: 50 rows starting at row 101 give [101, 150]. With no rows the
        // end would fall before the start, hence null. The item() is needed because number() puts
        // no separator before itself.
        if (fate->rowsOut > 0 && !out.reordered)
          j.open('[')
              .number(fate->firstRowOut)
              .item()
              .number(fate->firstRowOut + fate->rowsOut - 1)
              .close(']');
        else
          j.raw("null");
        // Left out when repeats were not looked for, so that a 0 means a search that found none.
        if (plan.joins.dedup)
          j.key("repeats_dropped").number(fate->repeats);
      }
      if (!fate->apart.empty())
        j.key("kept_apart_by").string(fate->apart);
      // A negative channel count means there is nothing to say about channels, and the three keys
      // are left out together.
      if (fate->channels >= 0 && fate->action != "dropped") {
        j.key("channels").number(fate->channels);
        j.key("channels_out").number(fate->channelsOut);
        j.key("flagged").number(fate->flagged);
      }
      if (!fate->note.empty())
        j.key("note").string(fate->note);
      j.close('}');
    }
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.key("output_tables").open('{');
  for (const auto &[extname, count] : plan.written)
    j.key(extname.c_str()).number(count);
  j.close('}');
  if (plan.joins.active()) {
    // Each data table written, with what went into it.
    j.key("data_tables").open('[');
    for (const JoinedTable &t : plan.joins.tables) {
      j.open('{');
      j.key("output_hdu").number(t.outputHdu);
      j.key("extname").string(t.extname);
      j.key("input_tables").number(static_cast<long long>(t.members.size()));
      j.key("rows").number(t.rowsOut);
      j.key("repeats_dropped").number(t.repeats);
      j.key("ordered_by_mjd").raw(t.reordered ? "true" : "false");
      j.close('}');
    }
    j.close(']');
  }
  j.key("targets").number(static_cast<long long>(plan.targetRows.size()));
  if (plan.filter.filter.active) {
    // The cuts as the HISTORY says them, and the nights of the records kept.
    j.key("cuts").open('{');
    j.key("options").open('[');
    for (const std::string &line : describe_filter(plan.filter.filter)) {
      j.item();
      // Drops the line's first word and the blank after it. In a line without a blank, find gives
      // npos, adding 1 wraps it to 0, and the whole line is kept.
      j.string(line.substr(line.find(' ') + 1));
    }
    j.close(']');
    j.key("nights").open('[');
    for (long long night : plan.filter.nightsKept) {
      j.item();
      j.string(night_text(night));
    }
    j.close(']');
    j.close('}');
  }
  j.key("warnings").open('[');
  for (const Warning &w : plan.warnings) {
    j.open('{');
    j.key("kind").string(w.kind);
    j.key("message").string(w.message);
    j.key("inputs").open('[');
    // Warnings hold positions in plan.inputs, counted from 0; the report gives the paths instead.
    for (int i : w.inputs) {
      j.item();
      j.string(plan.inputs[static_cast<std::size_t>(i)].path);
    }
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  return j.text() + "\n";
}

} // namespace tolvane::lossless

namespace tolvane::lossless {

// The same plan as lines for a person to read. While the inputs are listed, the counts for the
// closing table are gathered on the way, so that table can be laid out only after the last input.
std::string report_text(const Plan &plan) {
  std::string out;
  auto line = [&out](const std::string &text) { out += text + "\n"; };
  // Per kind: tables (rows for OI_TARGET) in the inputs and in the output.
  std::map<std::string, std::pair<long long, long long>> totals;
  long long recordsIn = 0, recordsOut = 0;
  for (const InputPlan &in : plan.inputs) {
    line(in.path + ":");
    for (const TargetRow &t : in.targets)
    {
      std::string how;
      // How a row joined a target is worth saying where its name is not
      // the target's, or a position or an alias made it one.
      const bool renamed =
          t.output > 0 &&
          plan.targetNames[static_cast<std::size_t>(t.output - 1)] != t.name;
      if (t.output > 0 && (renamed || t.rule == "position" ||
                           t.rule == "alias")) {
        how = " ('" +
              plan.targetNames[static_cast<std::size_t>(t.output - 1)] +
              "', by " + t.rule;
        // Without a finite separation the distance is left out, giving " ('NAME', by alias)"
        // rather than " ('NAME', by position, 0.12 arcsec)".
        if (std::isfinite(t.separation)) {
          char sep[32];
          std::snprintf(sep, sizeof sep, ", %.3g arcsec", t.separation);
          how += sep;
        }
        how += ")";
      }
      line("  target '" + t.name + "': TARGET_ID " + std::to_string(t.id) +
           " -> " + (t.output > 0 ? std::to_string(t.output) : "dropped") +
           how);
    }
    for (const TableFate &f : in.fates) {
      if (f.named < 0)
        continue;
      const bool arrays = f.hdu->extname == "OI_ARRAY";
      const bool corrs = f.hdu->extname == "OI_CORR";
      // The index in named means nothing without its list, so the EXTNAME picks the list first;
      // whatever is neither an array nor a correlation table is looked up among the wavelengths.
      const std::vector<NamedTable> &list = arrays  ? plan.arrays
                                            : corrs ? plan.corrs
                                                    : plan.wavelengths;
      const NamedTable &o = list[static_cast<std::size_t>(f.named)];
      const std::string &name = f.name;
      const char *what = arrays  ? "array"
                         : corrs ? "correlation"
                                 : "instrument";
      std::string text = std::string("  ") + what + " '" + name + "' -> ";
      if (!o.referenced)
        text += "dropped (nothing kept refers to it)";
      else
      {
        // The table it became one with is the first of that output table's
        // inputs, which may be this input.
        const std::string &first =
            plan.inputs[static_cast<std::size_t>(o.input)].path;
        // The remarks are independent of one another: a table can be both renamed and merged, and
        // then shows both.
        text += "'" + o.name + "'" + (o.name != name ? " (renamed)" : "") +
                (f.action == "merged"
                     ? " (merged with the table of " + first + ")"
                     : "") +
                (f.action == "united" ? " (united with the table of " + first +
                                            ": " + f.note + ")"
                                      : "");
      }
      line(text);
    }
    for (const Hdu &hdu : in.file->hdus()) {
      for (const TableFate &f : in.fates) {
        if (f.hdu != &hdu)
          continue;
        const std::string kind =
            hdu.extname.empty() ? "(image)" : hdu.extname;
        auto &total = totals[kind];
        // Inputs with 3 and 5 targets bring the OI_TARGET count to 8, not 2.
        total.first +=
            kind == "OI_TARGET" ? static_cast<long long>(in.targets.size()) : 1;
        if (hdu.kind != nullptr && hdu.kind->data)
          recordsIn += hdu.rows;
        // Tables of a known kind that hold no data get no line here and go into the totals alone.
        // Parts that do not apply are empty, so a joined table may read " to HDU 5 rows 101 to
        // 150", and one whose rows were reordered by date shows no range.
        if (hdu.kind == nullptr || hdu.kind->data)
          line("  " + hdu.label() + ": " + f.action +
               (f.outputHdu > 0 ? " to HDU " + std::to_string(f.outputHdu)
                                : std::string()) +
               (f.action == "narrowed"
                    ? " (" + std::to_string(f.rowsOut) + " of " +
                          std::to_string(hdu.rows) + " rows)"
                    : std::string()) +
               (f.joined >= 0 && f.rowsOut > 0 &&
                        !plan.joins.tables[static_cast<std::size_t>(f.joined)]
                             .reordered
                    ? " rows " + std::to_string(f.firstRowOut) + " to " +
                          std::to_string(f.firstRowOut + f.rowsOut - 1)
                    : std::string()) +
               (f.repeats > 0 ? " (" + std::to_string(f.repeats) +
                                    " repeated records dropped)"
                              : std::string()) +
               (f.note.empty() ? std::string() : " (" + f.note + ")"));
        if (hdu.kind != nullptr && hdu.kind->data && f.action != "dropped")
          recordsOut += f.rowsOut;
      }
    }
  }
  // The output side comes from what was written, not from the fates, because several input tables
  // can end as one. A kind found in no input gets an entry here with 0 inputs.
  for (const auto &[kind, count] : plan.written)
    totals[kind].second = count;
  // Must follow the loop above: it replaces a count of tables by a count of rows, to match the
  // input side.
  totals["OI_TARGET"].second = static_cast<long long>(plan.targetRows.size());
  // The kinds, OI tables first, in one column as wide as the longest name.
  std::vector<std::pair<std::string, std::pair<long long, long long>>> rows;
  for (const file::KindDef &k : file::kKinds) {
    auto found = totals.find(k.extname);
    if (found != totals.end()) {
      rows.emplace_back(found->first == "OI_TARGET" ? "OI_TARGET rows"
                                                    : found->first,
                        found->second);
      // Taken out so that the loop over what is left does not list the kind twice; the remaining
      // kinds follow in order of name.
      totals.erase(found);
    }
  }
  for (const auto &entry : totals)
    rows.push_back(entry);
  // Added before the width is measured, so that this label counts too.
  rows.emplace_back("data records", std::make_pair(recordsIn, recordsOut));
  int width = 15;
  for (const auto &row : rows)
    width = std::max(width, static_cast<int>(row.first.size()));
  char text[400];
  // The rows below begin with two blanks and have one after the label, so the heading is 3 wider
  // than the label column: 18 for the least width of 15. That puts both number columns under their
  // titles.
  std::snprintf(text, sizeof text, "%-*s%8s  %8s", width + 3, "totals:",
                "inputs", "merged");
  line(text);
  for (const auto &[label, count] : rows) {
    // At most 200 bytes of a label are taken, and snprintf cuts a line that would not fit in text.
    std::snprintf(text, sizeof text, "  %-*.200s %8lld  %8lld", width,
                  label.c_str(), count.first, count.second);
    line(text);
  }
  return out;
}

} // namespace tolvane::lossless
