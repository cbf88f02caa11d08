#pragma once
// File versions, palette colour indexes and BIFF record identifiers used across the engine.
#include <cstdint>

namespace kw::xls {

// The order matters: the engine compares versions (below xvExcel50 and the like).
enum TExcelVersion : uint8_t {
  xvNone,
  xvExcelUnknown,
  xvExcel21,
  xvExcel30,
  xvExcel40,
  xvExcel50,
  xvExcel97,
};

// Palette indexes of the 65-colour palette.
enum TExcelColor : uint8_t {
  xc0, xc1, xc2, xc3, xc4, xc5, xc6, xc7,
  xcBlack, xcWhite, xcRed, xcBrightGreen, xcBlue, xcYellow, xcPink, xcTurquoise,
  xcDarkRed, xcGreen, xcDarkBlue, xcBrownGreen, xcViolet, xcBlueGreen, xcGrey25, xcGrey50,
  xc24, xc25, xc26, xc27, xc28, xc29, xc30, xc31,
  xc32, xc33, xc34, xc35, xc36, xc37, xc38, xc39,
  xcSky, xcPaleTurquois, xcPaleGreen, xcLightYellow, xcPaleSky, xcRose, xcLilac, xcLightBrown,
  xcDarkSky, xcDarkTurquois, xcGrass, xcGold, xcLightOrange, xcOrange, xcDarkBlueGrey, xcGrey40,
  xcDarkGreenGrey, xcEmerald, xcDarkGreen, xcOlive, xcBrown, xcCherry, xcIndigo, xcGrey80,
  xcAutomatic,
};

// BIFF error codes of error cells and error results.
enum : uint8_t {
  errNull = 0x00,
  errDiv0 = 0x07,
  errValue = 0x0F,
  errRef = 0x17,
  errName = 0x1D,
  errNum = 0x24,
  errNA = 0x2A,
};

// Record identifiers (BIFF8 numbering; earlier versions use the low byte where they differ).
enum : uint16_t {
  BIFFRECID_CONTINUE = 0x003C,
  BIFFRECID_SST = 0x00FC,
  BIFFRECID_EXTSST = 0x00FF,
  BIFFRECID_LABELSST = 0x00FD,
  BIFFRECID_FORMAT = 0x041E,
  BIFFRECID_FONT = 0x0031,
  BIFFRECID_XF = 0x00E0,
  BIFFRECID_STYLE = 0x0293,
  BIFFRECID_PALETTE = 0x0092,
};

// Largest data part of one record: BIFF2 to BIFF5, and BIFF8.
constexpr int MAXRECSZ_40 = 2080;
constexpr int MAXRECSZ_97 = 8224;

}  // namespace kw::xls
