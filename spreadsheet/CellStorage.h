#pragma once
// Cells and the sparse cell storage of a worksheet.
//
// Every value is one small cell object keyed by CellKey(Col, Row) = Row * 256 + Col. A sheet keeps
// its cells in a TCellStorage: a four-level tree (row >> 8, row & 255, col >> 4, col & 15) whose
// blocks exist only where cells are, with a one-entry cache of the last cell found and a cursor
// that visits the cells in ascending key order (row by row, columns ascending).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kw::xls {

enum TCellType : int {
  ctBlank = 1,
  ctInteger = 3,
  ctFloat = 4,
  ctString = 5,
  ctBoolean = 6,
  ctError = 7,
  ctNumberFormula = 8,
  ctStringFormula = 9,
  ctBooleanFormula = 10,
  ctErrorFormula = 11,
  ctArrayFormula = 12,
};

class TCell {
 public:
  virtual ~TCell() = default;
  virtual int CellType() const = 0;
  // A new cell of the same class with the same Key, FormatIndex and value (formula cells: the
  // tokens, and array data, but not the cached result).
  virtual std::unique_ptr<TCell> Clone() const = 0;

  int32_t FormatIndex = -1;  // index into the workbook's Formats; -1 = default format
  int32_t Key = 0;           // never negative

  // A sheet holds millions of these: small cells come from per-thread blocks with a free list per
  // size instead of one heap allocation each (a freed cell is reused by the next of its size).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  TCell(int32_t key, int32_t formatIndex);  // throws ERangeError for a negative key
  TCell(const TCell&) = default;
};

class TBlankCell final : public TCell {
 public:
  TBlankCell(int32_t key, int32_t formatIndex) : TCell(key, formatIndex) {}
  int CellType() const override { return ctBlank; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TBlankCell>(*this); }
};

class TIntegerCell final : public TCell {
 public:
  TIntegerCell(int32_t key, int32_t formatIndex, int32_t value) : TCell(key, formatIndex), Value(value) {}
  int CellType() const override { return ctInteger; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TIntegerCell>(*this); }
  int32_t Value;
};

class TFloatCell final : public TCell {
 public:
  TFloatCell(int32_t key, int32_t formatIndex, double value) : TCell(key, formatIndex), Value(value) {}
  int CellType() const override { return ctFloat; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TFloatCell>(*this); }
  double Value;
};

class TStringCell final : public TCell {
 public:
  TStringCell(int32_t key, int32_t formatIndex, int32_t sstIndex)
      : TCell(key, formatIndex), SSTIndex(sstIndex) {}
  int CellType() const override { return ctString; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TStringCell>(*this); }
  int32_t SSTIndex;  // index into the workbook's shared string table
};

class TBooleanCell final : public TCell {
 public:
  TBooleanCell(int32_t key, int32_t formatIndex, bool value)
      : TCell(key, formatIndex), Value(value ? 1 : 0) {}
  int CellType() const override { return ctBoolean; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TBooleanCell>(*this); }
  uint8_t Value;  // 0 = false, other = true
};

class TErrorCell final : public TCell {
 public:
  TErrorCell(int32_t key, int32_t formatIndex, uint8_t errorIndex)
      : TCell(key, formatIndex), ErrorIndex(errorIndex) {}
  int CellType() const override { return ctError; }
  std::unique_ptr<TCell> Clone() const override { return std::make_unique<TErrorCell>(*this); }
  uint8_t ErrorIndex;  // 1..7 as ErrorNames; 0 for a code the engine does not know
  uint8_t Code = 0;    // with ErrorIndex 0: the code as read, written back as it stands
};

// A formula: its token bytes as they stand in the file, and a cached result in the subclasses.
class TFormulaCell : public TCell {
 public:
  const uint8_t* Tokens() const { return Tokens_.data(); }
  int32_t TokenLength() const { return int32_t(Tokens_.size()); }
  std::vector<uint8_t>& TokenBytes() { return Tokens_; }  // adjusted in place when cells move
  const std::vector<uint8_t>& TokenBytes() const { return Tokens_; }
  // The data that follows the tokens in the cell's record: the values of array constants
  // ({1,2;3,4}) and the rectangles some reference tokens keep. Empty for most formulas; the
  // tokens are not complete without it.
  std::vector<uint8_t>& ConstantData() { return Constants_; }
  const std::vector<uint8_t>& ConstantData() const { return Constants_; }
  // The first cell of an array formula keeps the data part of the range's ARRAY record (the
  // range, options, the formula's tokens and their constant data), whatever type its result has.
  std::vector<uint8_t>& ArrayRecord() { return ArrayData_; }
  const std::vector<uint8_t>& ArrayRecord() const { return ArrayData_; }

 protected:
  TFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength);
  TFormulaCell(const TFormulaCell&) = default;
  std::vector<uint8_t> Tokens_;
  std::vector<uint8_t> Constants_;
  std::vector<uint8_t> ArrayData_;
};

class TNumberFormulaCell final : public TFormulaCell {
 public:
  TNumberFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength)
      : TFormulaCell(key, formatIndex, tokens, tokenLength) {}
  int CellType() const override { return ctNumberFormula; }
  std::unique_ptr<TCell> Clone() const override;
  double Value = 0;
};

class TStringFormulaCell final : public TFormulaCell {
 public:
  TStringFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength)
      : TFormulaCell(key, formatIndex, tokens, tokenLength) {}
  int CellType() const override { return ctStringFormula; }
  std::unique_ptr<TCell> Clone() const override;
  std::string Value;  // UTF-8
};

class TBooleanFormulaCell final : public TFormulaCell {
 public:
  TBooleanFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength)
      : TFormulaCell(key, formatIndex, tokens, tokenLength) {}
  int CellType() const override { return ctBooleanFormula; }
  std::unique_ptr<TCell> Clone() const override;
  uint8_t Value = 0;
};

class TErrorFormulaCell final : public TFormulaCell {
 public:
  TErrorFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength)
      : TFormulaCell(key, formatIndex, tokens, tokenLength) {}
  int CellType() const override { return ctErrorFormula; }
  std::unique_ptr<TCell> Clone() const override;
  uint8_t ErrorIndex = 0;
  uint8_t Code = 0;  // with ErrorIndex 0: the code as read, written back as it stands
};

class TArrayFormulaCell final : public TFormulaCell {
 public:
  TArrayFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens, int32_t tokenLength,
                    const uint8_t* arrayData, int32_t arrayDataLength);
  int CellType() const override { return ctArrayFormula; }
  std::unique_ptr<TCell> Clone() const override;
  const uint8_t* ArrayData() const { return ArrayData_.data(); }
  int32_t ArrayDataLength() const { return int32_t(ArrayData_.size()); }
  double Value = 0;
};

class TCellStorage {
 public:
  TCellStorage();
  ~TCellStorage();  // FreeAll
  TCellStorage(const TCellStorage&) = delete;
  TCellStorage& operator=(const TCellStorage&) = delete;

  // Stores `cell` at `key` and takes ownership of it. A different cell already there is freed;
  // when the new cell's FormatIndex is below 1 it takes the old cell's FormatIndex. Throws
  // ERangeError (and keeps ownership with the caller) for a negative key or a row above 65535.
  void Insert(int32_t key, TCell* cell);
  void Insert(int32_t key, std::unique_ptr<TCell> cell);
  // The cell at `key` or nullptr. Throws ERangeError as Insert.
  TCell* Find(int32_t key) {
    if (LastHit_ && LastHit_->Key == key) return LastHit_;
    TCell** slot = Slot(key, false);
    if (!slot || !*slot) return nullptr;
    LastHit_ = *slot;
    return *slot;
  }
  // Takes the cell out of the tree without freeing it: the caller owns it now. nullptr when the
  // slot is empty. Throws ERangeError as Insert.
  std::unique_ptr<TCell> Delete(int32_t key);
  void FreeAll();

  void ResetCursor();
  // The next cell in ascending key order from the cursor, or nullptr at the end.
  TCell* NextCell();

  // The extent a sheet says it has (its DIMENSIONS record), before its cells are read: the first
  // block of tree nodes is made large enough for it, so that it is made present in the background
  // from the start instead of block by block as the cells arrive. A hint only; no cell is made.
  void ExpectExtent(uint32_t rows, uint32_t cols);

  void CalcDimensionsAll();  // bounds over every cell
  void CalcDimensions();     // bounds over non-blank cells
  int32_t FirstCol = 0, LastCol = 0, FirstRow = 0, LastRow = 0;
  int64_t CountedCells = 0;  // the cells within those bounds, counted by the same call

  void SplitKey(int32_t key);
  int32_t SplitIndex[4] = {0, 0, 0, 0};

 private:
  struct Leaf {
    TCell* cells[16];
  };
  struct Level3 {
    Leaf* leaves[16];
  };
  struct Level2 {
    Level3* blocks[256];
  };

  TCell** Slot(int32_t key, bool create) {
    // Cells are mostly reached in order, so the leaf of the last slot usually holds the next
    // one. Its base is a valid key, so a key outside the valid range never matches.
    if (LastLeaf_ && (key & ~15) == LastLeafBase_) return &LastLeaf_->cells[key & 15];
    return SlotInTree(key, create);
  }
  TCell** SlotInTree(int32_t key, bool create);
  // Room for a leaf or a third-level block (both 16 pointers, made in it with placement new)
  // from blocks of the storage's own, freed together by FreeAll: a full sheet has hundreds of
  // thousands of them.
  void* NewNode();
  void CheckKey(int32_t key) const;
  void Scan(bool includeBlank);

  struct RootBlock {
    Level2* roots[256];
  };
  RootBlock* Roots_ = nullptr;  // made with the first cell, so an empty sheet stays small
  int32_t Cursor_[4] = {0, 0, 0, 0};
  TCell* LastHit_ = nullptr;
  Leaf* LastLeaf_ = nullptr;  // the leaf of the last slot reached, holding keys LastLeafBase_..+15
  int32_t LastLeafBase_ = -1;
  static constexpr size_t kLargestNodeBlock = 16384;  // nodes: 2 MiB
  struct BlockFree {
    size_t align;
    size_t bytes;
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(align)); }
  };
  std::vector<std::unique_ptr<unsigned char[], BlockFree>> nodeBlocks_;
  size_t nodesLeft_ = 0;
  size_t blockNodes_ = 0;  // nodes of the last block
  size_t expectNodes_ = 0;  // nodes the first block is made for (ExpectExtent)
};

}  // namespace kw::xls
