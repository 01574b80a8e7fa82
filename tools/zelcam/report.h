// One report model for the commands that print either JSON or text: the
// command fills a tree of items once, and prints it one way or the other.
//
// JSON: the tree as it stands (objects keep their order; a null value is
// null). Text: the title line, then the top-level values as a table of
// label and shown text, then each section under its label: a table of its
// values, or of its rows for a list.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelcmd {

class Item {
 public:
  using Value = std::variant<std::monostate, bool, long long, double, std::string>;

  // Values (none: null in JSON). label "" keeps the item out of the text;
  // shown is its text (by default: "-" for none, yes/no, the number with
  // its unit).
  static Item text(std::string key, std::string label, std::optional<std::string> v);
  static Item integer(std::string key, std::string label, std::optional<long long> v,
                      const std::string &unit = "");
  static Item real(std::string key, std::string label, std::optional<double> v,
                   const std::string &unit = "", int digits = 2);
  static Item boolean(std::string key, std::string label, std::optional<bool> v);
  // A line of the text only.
  static Item note(std::string label, std::string shown);
  // An object: values under one key, a section of its own in the text.
  static Item section(std::string key, std::string label, std::vector<Item> items);
  // A JSON array; each element's row is its line of the text. empty is the
  // text's line when there is none.
  static Item list(std::string key, std::string label, std::vector<Item> elements,
                   std::string empty);
  // An element of a list: a value or an object, with its text row.
  static Item element(Value v, std::vector<std::string> row);
  static Item element(std::vector<Item> items, std::vector<std::string> row);
  // JSON null in place of a section or list (with text shown where it would be).
  static Item none(std::string key);

  // Replaces the text shown for this value.
  Item &shows(std::string shown);
  // Keeps the item out of the JSON.
  Item &text_only();

 private:
  friend struct ReportWriter;
  enum class Kind { value, object, array };
  Kind kind_ = Kind::value;
  std::string key_, label_, shown_, empty_;
  Value value_;
  std::vector<Item> items_;
  std::vector<std::string> row_;
  bool json_ = true;
};

class Report {
 public:
  explicit Report(std::string title = "") : title_(std::move(title)) {}
  Report &add(Item item);
  // On standard output, as JSON (one object) or as text.
  void print(bool as_json) const;

 private:
  std::string title_;
  std::vector<Item> items_;
};

}  // namespace zelcmd
