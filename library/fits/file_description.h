// A file as a reader of whole files sees it: every HDU with every card
// (keyword, typed value, comment), and for each binary table what decoding
// its cells from the raw bytes takes: the columns' types, shapes, scaling
// and null values, and where the rows and the heap lie. Built on the file
// model, so CFITSIO parses the headers; every offset and size given here
// lies within the file, so that a reader may slice the file's bytes by them
// without checking them again.
#ifndef TOLVANE_FILE_DESCRIPTION_H
#define TOLVANE_FILE_DESCRIPTION_H

#include <string>
#include <vector>

#include "fits/file_model.h"

namespace tolvane::file {

// The type of a card's value.
enum class ValueType : char {
  None = 'N',      // commentary: COMMENT, HISTORY, a blank keyword, no '= '
  Undefined = 'U', // a value card whose value is empty
  String = 'S',    // value: the text unquoted, trailing blanks removed
  Logical = 'L',   // value: "T" or "F"
  Integer = 'I',   // value: the digits, sign included
  Real = 'F',      // value: the number, any Fortran 'D' exponent as 'E'
  Complex = 'X',   // value: "re,im"
};

struct CardDesc {
  std::string keyword;
  ValueType type = ValueType::None;
  std::string value;   // for commentary cards, the text after the keyword
  std::string comment; // trailing blanks removed
};

struct ColumnDesc {
  const Column *column = nullptr; // in the model's HDU
  // The type of the elements: the TFORM code, or the element code of a
  // variable-length descriptor (P or Q).
  char element = 0;
  // Characters a string of an 'A' column holds (TDIM's first axis, or the
  // TFORM's width, or its repeat).
  long long width = 0;
  bool hasScale = false, hasZero = false;
  double tscal = 1, tzero = 0;
  // TDIM's axes as written (the first varies fastest); empty when the
  // column has none or one that does not match its repeat.
  std::vector<long long> dims;
};

struct HduDesc {
  const Hdu *hdu = nullptr;
  std::vector<CardDesc> cards; // CONTINUE cards joined to the string they go on
  std::vector<ColumnDesc> columns;
  // Offsets in the file of the heap of a binary table: from THEAP (or the
  // end of the rows) to the end of PCOUNT's bytes.
  LONGLONG heapStart = 0, heapEnd = 0;
};

struct FileDescription {
  InputFile file;
  std::vector<HduDesc> hdus;
};

// Opens path through the file model and describes it. Follows the status
// convention, the messages pushed naming the file and the HDU.
STATUS describe_file(const std::string &path, const OpenOptions &options,
                     FileDescription *pOut, STATUS *pStatus);

} // namespace tolvane::file

#endif
