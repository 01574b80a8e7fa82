/*
 * Prints one tree of values either as JSON or as text tables. The static functions of Item fill
 * its private fields, Report collects the finished items, and ReportWriter walks them. For JSON
 * the walk is recursive over key_, value_ and items_; for text it uses label_, shown_ and row_ and
 * goes one section deep. The text shown can therefore differ from the JSON value.
 */
#include "report.h"

#include <cstdio>

#include "cli.h"
#include "commands.h"

namespace zelcmd {

namespace {

// The unit follows numbers only: 30 with unit " s" shows as "30 s", while a missing value is a
// bare "-". digits matters for a double alone.
std::string shown_of(const Item::Value &v, const std::string &unit, int digits) {
  if (std::holds_alternative<std::monostate>(v)) return "-";
  if (const bool *b = std::get_if<bool>(&v)) return *b ? "yes" : "no";
  if (const long long *i = std::get_if<long long>(&v)) return std::to_string(*i) + unit;
  if (const double *d = std::get_if<double>(&v)) return fixed(*d, digits) + unit;
  return std::get<std::string>(v);
}

template <typename T>
Item::Value value_of(const std::optional<T> &v) {
  // An absent value becomes monostate, which write_json turns into null.
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace

Item Item::text(std::string key, std::string label, std::optional<std::string> v) {
  Item i;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.shown_ = v.value_or("-");
  i.value_ = value_of(v);
  return i;
}

Item Item::integer(std::string key, std::string label, std::optional<long long> v,
                   const std::string &unit) {
  Item i;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.value_ = value_of(v);
  i.shown_ = shown_of(i.value_, unit, 0);
  return i;
}

Item Item::real(std::string key, std::string label, std::optional<double> v,
                const std::string &unit, int digits) {
  Item i;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.value_ = value_of(v);
  i.shown_ = shown_of(i.value_, unit, digits);
  return i;
}

Item Item::boolean(std::string key, std::string label, std::optional<bool> v) {
  Item i;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.value_ = value_of(v);
  i.shown_ = shown_of(i.value_, "", 0);
  return i;
}

Item Item::note(std::string label, std::string shown) {
  Item i;
  i.label_ = std::move(label);
  i.shown_ = std::move(shown);
  // As a labelled value it joins the text table; the flag keeps it and its empty key out of the
  // JSON object.
  i.json_ = false;
  return i;
}

Item Item::section(std::string key, std::string label, std::vector<Item> items) {
  Item i;
  i.kind_ = Kind::object;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.items_ = std::move(items);
  return i;
}

Item Item::list(std::string key, std::string label, std::vector<Item> elements, std::string empty) {
  Item i;
  i.kind_ = Kind::array;
  i.key_ = std::move(key);
  i.label_ = std::move(label);
  i.items_ = std::move(elements);
  i.empty_ = std::move(empty);
  return i;
}

// A list element needs no key or label: JSON arrays have no keys, and the text prints row_
// instead.
Item Item::element(Value v, std::vector<std::string> row) {
  Item i;
  i.value_ = std::move(v);
  i.row_ = std::move(row);
  return i;
}

Item Item::element(std::vector<Item> items, std::vector<std::string> row) {
  Item i;
  i.kind_ = Kind::object;
  i.items_ = std::move(items);
  i.row_ = std::move(row);
  return i;
}

// The kind stays value and value_ stays monostate, so JSON gets null; the empty label keeps the
// item out of the tables.
Item Item::none(std::string key) {
  Item i;
  i.key_ = std::move(key);
  return i;
}

Item &Item::shows(std::string shown) {
  shown_ = std::move(shown);
  return *this;
}

Item &Item::text_only() {
  json_ = false;
  return *this;
}

Report &Report::add(Item item) {
  items_.push_back(std::move(item));
  return *this;
}

namespace {

void write_json(Json &j, const Item::Value &v) {
  if (std::holds_alternative<std::monostate>(v))
    j.null();
  else if (const bool *b = std::get_if<bool>(&v))
    j.boolean(*b);
  else if (const long long *i = std::get_if<long long>(&v))
    j.integer(*i);
  else if (const double *d = std::get_if<double>(&v))
    j.num(*d);
  else
    j.str(std::get<std::string>(v));
}

}  // namespace

// Items are friends of Report only: the walk over them lives here.
struct ReportWriter {
  static void json(Json &j, const Item &item) {
    switch (item.kind_) {
      case Item::Kind::value:
        write_json(j, item.value_);
        break;
      case Item::Kind::object:
        j.begin_object();
        for (const Item &child : item.items_) {
          // The flag is tested for the members of an object; array elements are written whatever
          // it says. The test comes before the key, since a key without a value would break the
          // JSON.
          if (!child.json_) continue;
          j.key(child.key_);
          json(j, child);
        }
        j.end_object();
        break;
      case Item::Kind::array:
        j.begin_array();
        for (const Item &child : item.items_) json(j, child);
        j.end_array();
        break;
    }
  }
  // Picks the labelled values; sections and lists are passed over, at the top level and inside a
  // section alike.
  static std::vector<std::vector<std::string>> rows(const std::vector<Item> &items) {
    std::vector<std::vector<std::string>> rows;
    for (const Item &i : items)
      if (i.kind_ == Item::Kind::value && !i.label_.empty()) rows.push_back({i.label_, i.shown_});
    return rows;
  }
  static void text(const std::vector<Item> &items) {
    for (const Item &i : items) {
      if (i.kind_ == Item::Kind::value || i.label_.empty()) continue;
      std::printf("\n%s\n", i.label_.c_str());
      if (i.kind_ == Item::Kind::object) {
        print_table(rows(i.items_));
        continue;
      }
      std::vector<std::vector<std::string>> lines;
      for (const Item &e : i.items_) lines.push_back(e.row_);
      // An empty list still gets one line, so its heading does not stand alone.
      if (lines.empty()) lines.push_back({i.empty_});
      print_table(lines);
    }
  }
};

void Report::print(bool as_json) const {
  if (as_json) {
    Json j;
    // Wrapping the items in a nameless section makes the top level one object, whose members obey
    // json_ like those of any other.
    ReportWriter::json(j, Item::section("", "", items_));
    std::fputs(j.text().c_str(), stdout);
    return;
  }
  if (!title_.empty()) std::printf("%s\n", title_.c_str());
  print_table(ReportWriter::rows(items_));
  ReportWriter::text(items_);
}

}  // namespace zelcmd
