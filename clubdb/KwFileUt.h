#pragma once
// Field types of record layouts, their name table, the value codecs of the stored number, date
// and time formats, and the tokenizer of schema lines.
#include <cstdint>
#include <string>
#include <vector>

// Field types of a data set (the order is the one stored in layouts).
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet
};

enum TBtFieldType : uint8_t {
  btUnknown, btString, btSmallint, btInteger, btWord, btBoolean, btFloat, btCurrency, btBCD,
  btDate, btTime, btDateTime, btBytes, btVarBytes, btAutoInc, btBlob, btMemo, btGraphic,
  btFmtMemo, btParadoxOle, btDBaseOle, btTypedBinary, btCursor, btFixedChar, btWideString,
  btLargeInt, btADT, btArray, btReference, btDataSet, btChar, btByte, btShortInt, btCardinal,
  btLongInt, btInt64, btReal, btReal48, btSingle, btDouble, btExtended, btOProDate2,
  btOProDate4, btOProTime, btInclude, btRecord
};
constexpr int BtFieldTypeCount = 46;

struct TBtFieldTypeInfo {
  const char* Ident;        // "btString"
  TFieldType DataType;      // the data-set field type that carries the value
  int Bytes;                // size a schema gives the field (0: from the schema or none)
  const char* SchemaName;   // "String"
};
const TBtFieldTypeInfo& BtFieldTypeInfo(TBtFieldType t);

// The first type whose schema name equals Name without regard to case; btUnknown when none.
TBtFieldType FindBtFieldType_ByTypeName(const std::string& Name);

// ----- Codecs ---------------------------------------------------------------------------------
// The 6-byte real: byte 0 the exponent biased by 129 (0 = zero), bytes 1..5 a 39-bit fraction
// (low byte first) below an implied leading 1, the top bit of byte 5 the sign.
double Real48ToDouble(const uint8_t* b);
void DoubleToReal48(double v, uint8_t* b);  // throws std::range_error when out of range

// The 10-byte BCD number. Layout chosen here (the club product never stores these fields with
// values this system reads back, so any exact decimal layout does):
//   bytes 0..8  eighteen packed decimal digits of the coefficient, least significant pair
//               first; in each byte the low nibble holds the lower digit;
//   byte 9      bit 7 the sign (1 = negative); bits 0..6 the power of ten of the least
//               significant digit, biased by 63 (value = coefficient x 10^(bits - 63)).
// Ten zero bytes are zero. Written numbers keep 15 significant digits (what a double holds
// exactly in decimal) and drop trailing zeros
// of the coefficient, so 123.45 is stored as 12345 x 10^-2 (byte 9 = 61).
double BcdToDouble(const uint8_t* b);
void DoubleToBcd(double v, uint8_t* b);  // throws std::range_error for NaN, infinities, overflow

// Currency: a 64-bit integer holding value x 10000; written rounded to nearest, ties to even.
double CurrencyToDouble(int64_t c);
int64_t DoubleToCurrency(double v);  // throws std::range_error when out of range

constexpr int32_t DelphiZeroDate = 693594;  // day number of 30 December 1899 (1 = 1 January 0001)
std::string DayNumberToText(int32_t day);  // "YYYY-MM-DD"
std::string MSecsToTimeText(int64_t ms);   // "HH:MM:SS"

// ----- Schema lines ---------------------------------------------------------------------------
struct TSchemaToken {
  std::string Name;
  std::string TypeName;
  int32_t NbrItems = 0;
  std::string Label;
  std::string Mask;
  bool Hidden = false;
  bool ReadOnly = false;
  TBtFieldType FldType = btUnknown;
  int32_t Size = 0;
};

// The comment of the line parsed last ("" when it had none).
extern std::string SchemaComment;

bool TokResolve(TSchemaToken& Tok);
bool TokParse(const std::string& Line, TSchemaToken& Tok, const std::string& Expected);
