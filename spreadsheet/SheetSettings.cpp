/*
 * Checks and stores print settings, and hands out page breaks and merged ranges for the caller to
 * fill in. The text setters validate before they assign, so a rejected value leaves the old one in
 * place. The two print title setters share one parser.
 */
#include "SheetSettings.h"

#include <charconv>

#include "XLSUtils.h"

namespace kw::xls {

namespace {
// Counts code points by skipping continuation bytes (10xxxxxx), so "é", two bytes in UTF-8, counts
// as one.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int32_t ToIntOr(std::string_view s, int32_t fallback) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // from_chars takes no plus sign, so one is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fallback;
  return v;
}
}  // namespace

void TPrintSettings::SetHeader(std::string_view text) {
  if (Utf8Length(text) >= 256) throw EXlsError("Header is limited to max 255 characthers");
  header_ = std::string(text);
}

void TPrintSettings::SetFooter(std::string_view text) {
  if (Utf8Length(text) >= 256) throw EXlsError("Footer is limited to max 255 characthers");
  footer_ = std::string(text);
}

void TPrintSettings::ParseRange(std::string_view text, int32_t& first, int32_t& last) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw EXlsError("Invalid value");
  // -2 lies below the lowest number accepted, so a part that is not a number fails the range
  // check, as does "1:2:3", whose second part is "2:3".
  int32_t a = ToIntOr(text.substr(0, colon), -2);
  int32_t b = ToIntOr(text.substr(colon + 1), -2);
  if (a < -1 || b < -1 || b < a) throw EXlsError("Invalid value");
  // A first of -1 turns the whole range off: "-1:5" becomes -1:-1, while "3:-1" has already failed
  // because last is below first.
  if (a < 0 || b < 0) a = b = -1;
  first = a;
  last = b;
}

std::string TPrintSettings::RowsOnEachPage() const {
  return std::to_string(TitleRow1) + ":" + std::to_string(TitleRow2);
}

void TPrintSettings::SetRowsOnEachPage(std::string_view text) {
  ParseRange(text, TitleRow1, TitleRow2);
  if (OnTitlesChanged) OnTitlesChanged();
}

std::string TPrintSettings::ColsOnEachPage() const {
  return std::to_string(TitleCol1) + ":" + std::to_string(TitleCol2);
}

void TPrintSettings::SetColsOnEachPage(std::string_view text) {
  ParseRange(text, TitleCol1, TitleCol2);
  if (OnTitlesChanged) OnTitlesChanged();
}

// The reference points into the vector, and adding another break may move the elements, so fill it
// in first.
THorizPagebreak& TPrintSettings::AddHorizPagebreak() {
  HorizPagebreaks.emplace_back();
  return HorizPagebreaks.back();
}

TVertPagebreak& TPrintSettings::AddVertPagebreak() {
  VertPagebreaks.emplace_back();
  return VertPagebreaks.back();
}

void TPrintSettings::Reset() {
  StartingPage = 1;
  Options = 1u << psoPortrait;
  HeaderMargin = FooterMargin = 0;
  MarginBottom = MarginLeft = MarginRight = MarginTop = -1;
  Copies = 1;
  ScalingFactor = 100;
  HorizPagebreaks.clear();
  VertPagebreaks.clear();
}

TMergedCell& TMergedCells::Add() {
  items_.emplace_back();
  // Numbers start at 0 and Clear does not restart them: after three ranges and a Clear, the next
  // gets 3.
  items_.back().ItemNumber = nextId_++;
  return items_.back();
}

TMergedCell& TMergedCells::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

const TMergedCell& TMergedCells::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

}  // namespace kw::xls
