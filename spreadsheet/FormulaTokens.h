#pragma once
// Token arrays of formulas: identifiers, operand classes and the table of built-in worksheet
// functions. The engine never evaluates a formula; it keeps the parsed expression as the byte
// sequence of tokens in reverse Polish order that the file holds.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::xls {

// Token identifiers. Identifiers 0x20-0x7F carry an operand class in bits 5-6 (0x20 reference,
// 0x40 value, 0x60 array); the names below are the reference-class forms.
enum : uint8_t {
  ptgExp = 0x01,
  ptgTbl = 0x02,
  ptgAdd = 0x03,
  ptgSub = 0x04,
  ptgMul = 0x05,
  ptgDiv = 0x06,
  ptgPower = 0x07,
  ptgConcat = 0x08,
  ptgLT = 0x09,
  ptgLE = 0x0A,
  ptgEQ = 0x0B,
  ptgGE = 0x0C,
  ptgGT = 0x0D,
  ptgNE = 0x0E,
  ptgIsect = 0x0F,
  ptgUnion = 0x10,
  ptgRange = 0x11,
  ptgUplus = 0x12,
  ptgUminus = 0x13,
  ptgPercent = 0x14,
  ptgParen = 0x15,
  ptgMissArg = 0x16,
  ptgStr = 0x17,
  ptgExtend = 0x18,
  ptgAttr = 0x19,
  ptgSheet = 0x1A,
  ptgEndSheet = 0x1B,
  ptgErr = 0x1C,
  ptgBool = 0x1D,
  ptgInt = 0x1E,
  ptgNum = 0x1F,
  ptgArray = 0x20,
  ptgFunc = 0x21,
  ptgFuncVar = 0x22,
  ptgName = 0x23,
  ptgRef = 0x24,
  ptgArea = 0x25,
  ptgMemArea = 0x26,
  ptgMemErr = 0x27,
  ptgMemNoMem = 0x28,
  ptgMemFunc = 0x29,
  ptgRefErr = 0x2A,
  ptgAreaErr = 0x2B,
  ptgRefN = 0x2C,
  ptgAreaN = 0x2D,
  ptgMemAreaN = 0x2E,
  ptgMemNoMemN = 0x2F,
  ptgNameX = 0x39,
  ptgRef3d = 0x3A,
  ptgArea3d = 0x3B,
  ptgRefErr3d = 0x3C,
  ptgAreaErr3d = 0x3D,
};

// Operand classes added to a reference-class identifier.
constexpr uint8_t ptgClassRef = 0x00, ptgClassValue = 0x20, ptgClassArray = 0x40;

// The reference-class form of a classed identifier (0x44 and 0x64 give 0x24); identifiers below
// 0x20 come back unchanged.
constexpr uint8_t PtgBase(uint8_t id) {
  return id >= 0x20 && id < 0x80 ? uint8_t((id & 0x1F) | 0x20) : id;
}

// Attribute options of ptgAttr.
enum : uint8_t {
  attrVolatile = 0x01,
  attrIf = 0x02,
  attrChoose = 0x04,
  attrSkip = 0x08,
  attrSum = 0x10,
  attrBaxcel = 0x20,
  attrSpace = 0x40,
};

// One built-in function: argument counts and the upper-case name. MaxArgs 99 = any number.
// MinArgs = MaxArgs: written as ptgFunc (no count in the token); else as ptgFuncVar.
struct TExcelFunction {
  uint8_t MinArgs;
  uint8_t MaxArgs;
  const char* Name;
};

constexpr int ExcelFunctionCount = 368;
constexpr int ExcelFunctionByName = 255;  // ptgFuncVar index of a function named by its first argument
extern const std::array<TExcelFunction, ExcelFunctionCount> TExcelFunctions;

// Index of the function whose Name equals `upperName` exactly (the first in ascending order), or
// -1. The caller upper-cases the text.
int FindExcelFunction(std::string_view upperName);

// True when an entry names no function of its own: the call is named by its first argument.
inline bool IsNamedByArgument(const TExcelFunction& f) { return f.Name[0] >= '0' && f.Name[0] <= '9'; }

}  // namespace kw::xls
