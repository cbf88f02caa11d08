#pragma once
// The send-list helpers, free of widgets: the sort of the send list by one column and
// the generator of placeholder addresses for people without an e-mail address.
//
// Rules kept here:
//  - a sort makes each row's key once and then compares keys only: numbers by value when every
//    filled cell of the column is a number, otherwise text in the user's language ignoring case
//    (collation keys compared as bytes); entry 0 of the send list stays first;
//  - a placeholder address ("_@_." and a number) is never handed out twice: the generator starts
//    above the highest placeholder number of the whole mail-list workbook (listed or not) and of
//    whatever else it is shown, and counts up from there.
#include <cstdint>
#include <string>
#include <string_view>

// Sorts entries 1.. of the send list by the texts of a mail-workbook column.
void SortMailList(int column, bool descending);

// The address-list prefix of a person without an e-mail address.
inline constexpr std::string_view PlaceholderPrefix = "_@_.";
// The number of a placeholder address, or -1 when the text is none.
int64_t PlaceholderNumber(std::string_view address);

class TPlaceholderGen {
 public:
  // Starts above the highest placeholder of the mail-list workbook (none loaded: above 0).
  TPlaceholderGen();
  // Also stays above this address's number when it is a placeholder.
  void Consider(std::string_view address);
  std::string Next();
  int64_t Last() const { return last_; }

 private:
  int64_t last_ = 0;
};

// Every address of the mail-list workbook that is not in the send list joins it, in workbook
// order; returns how many joined.
int AddAllNames();
