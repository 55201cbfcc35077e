// Every card of every HDU typed, and the columns of the binary tables
// described down to what decoding a cell takes.
#include "fits/file_description.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"

// CFITSIO's conversion of a quoted string value.
extern "C" int ffc2s(const char *instr, char *outstr, int *status);

namespace tolvane::file {

namespace {

constexpr int kCard = 80;

// The keyword of a card as CFITSIO names it (HIERARCH's name without the
// word HIERARCH), and whether the card carries a value.
bool value_card(const char *card, std::string *pKeyword) {
  char name[FLEN_KEYWORD] = "";
  int length = 0;
  STATUS status = 0;
  fits_get_keyname(const_cast<char *>(card), name, &length, &status);
  *pKeyword = status == 0 ? trim_right(name) : std::string();
  // HIERARCH names run past column 8, so the '=' may stand anywhere; strchr relies on a zero byte
  // after the card's text.
  if (std::strncmp(card, "HIERARCH", 8) == 0)
    return std::strchr(card, '=') != nullptr;
  if (*pKeyword == "COMMENT" || *pKeyword == "HISTORY" || pKeyword->empty() ||
      *pKeyword == "CONTINUE")
    return false;
  // The '=' and a blank must fill columns 9 and 10: 'EXPTIME = 5' carries a value, while 'EXPTIME
  // =5' counts as commentary.
  return card[8] == '=' && card[9] == ' ';
}

void describe_card(const char *card, CardDesc *pCard) {
  const bool valued = value_card(card, &pCard->keyword);
  if (!valued) {
    // The text after the keyword's eight columns, as the card holds it.
    const std::size_t length = strnlen(card, kCard);
    pCard->type = ValueType::None;
    pCard->value = length > 8 ? trim_right(std::string(card + 8, length - 8))
                              : std::string();
    return;
  }
  char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
  STATUS status = 0;
  fits_parse_value(const_cast<char *>(card), value, comment, &status);
  pCard->comment = trim_right(comment);
  if (status != 0 || value[0] == '\0') {
    pCard->type = ValueType::Undefined;
    return;
  }
  char dtype = 0;
  fits_get_keytype(value, &dtype, &status);
  if (status != 0) {
    // Not a value CFITSIO knows: kept as its text.
    pCard->type = ValueType::String;
    pCard->value = trim_right(value);
    return;
  }
  switch (dtype) {
  case 'C': {
    char text[FLEN_VALUE] = "";
    ffc2s(value, text, &status);
    pCard->type = ValueType::String;
    pCard->value = trim_right(status == 0 ? text : value);
    break;
  }
  case 'L':
    pCard->type = ValueType::Logical;
    pCard->value = value[0] == 'T' ? "T" : "F";
    break;
  case 'I':
    pCard->type = ValueType::Integer;
    pCard->value = value;
    break;
  case 'X': {
    pCard->type = ValueType::Complex;
    std::string text = value;
    for (char &c : text)
      if (c == 'D' || c == 'd')
        c = 'E';
    // Takes what lies between the outer parentheses, so '(1.5D2, 0.5)' ends as '1.5E2, 0.5'; text
    // without such a pair is kept whole.
    const std::size_t open = text.find('('), close = text.rfind(')');
    pCard->value = open != std::string::npos && close != std::string::npos &&
                           close > open
                       ? text.substr(open + 1, close - open - 1)
                       : text;
    break;
  }
  default: {
    pCard->type = ValueType::Real;
    std::string text = value;
    for (char &c : text)
      if (c == 'D' || c == 'd')
        c = 'E';
    pCard->value = text;
    break;
  }
  }
}

// Long strings: a string ending in '&' goes on in the CONTINUE cards that
// follow it, each giving the next piece.
void describe_cards(const Hdu &hdu, std::vector<CardDesc> *pCards) {
  const Hdu::Cards cards = hdu.all_cards();
  const std::size_t n = static_cast<std::size_t>(hdu.cardCount);
  pCards->reserve(n);
  ErrorMark mark; // what malformed cards make CFITSIO say
  for (std::size_t i = 0; i < n; ++i) {
    CardDesc card;
    describe_card(cards[i], &card);
    // A joined piece may itself end in '&', so 'ab&', 'cd&' and 'ef' give 'abcdef' in one entry. A
    // final '&' with no CONTINUE card after it stays part of the value.
    while (card.type == ValueType::String && !card.value.empty() &&
           card.value.back() == '&' && i + 1 < n &&
           std::strncmp(cards[i + 1], "CONTINUE", 8) == 0) {
      // The piece is the quoted string after CONTINUE, parsed as a value.
      char piece[kCard + 1];
      // These ten characters replace the card's first ten columns, so the quoted string from
      // column 11 on keeps its place and describe_card sees an ordinary value card of 80
      // characters. The made-up keyword is dropped with the piece.
      std::memcpy(piece, "XCONTINU= ", 10);
      std::memcpy(piece + 10, cards[i + 1] + 10, kCard - 10);
      piece[kCard] = '\0';
      CardDesc next;
      describe_card(piece, &next);
      // The CONTINUE card is not consumed here: the '&' stays in the value and the outer loop
      // lists that card as commentary of its own.
      if (next.type != ValueType::String)
        break;
      card.value.pop_back();
      card.value += next.value;
      if (!next.comment.empty())
        card.comment += (card.comment.empty() ? "" : " ") + next.comment;
      ++i;
    }
    pCards->push_back(std::move(card));
  }
}

// The element code of a descriptor column's TFORM: the letter after P or Q.
char element_code(const std::string &tform) {
  // For '1PE(12)' the P is found at index 1 and 'E' is returned; 0 tells the caller that no letter
  // follows.
  const std::size_t at = tform.find_first_of("PQ");
  if (at == std::string::npos || at + 1 >= tform.size())
    return 0;
  return tform[at + 1];
}

STATUS describe_columns(const InputFile &file, const Hdu &hdu, HduDesc *pDesc,
                        STATUS *pStatus) {
  // With data from byte 5760, 10 rows of 100 bytes and a PCOUNT of 500, the heap runs from 6760 to
  // 7260. A THEAP of 1200 moves its start to 6960 and leaves its end alone, as PCOUNT counts the
  // gap too.
  const LONGLONG rowsEnd = hdu.dataStart + hdu.rows * hdu.rowBytes;
  pDesc->heapStart = rowsEnd;
  pDesc->heapEnd = rowsEnd + hdu.pcount;
  if (hdu.hasTheap) {
    // THEAP counts from the start of the data: it may not fall inside the rows, and may at most
    // equal the rows' bytes plus PCOUNT, which leaves an empty heap.
    if (hdu.theap < hdu.rows * hdu.rowBytes ||
        hdu.theap > hdu.rows * hdu.rowBytes + hdu.pcount) {
      fail_in(file.path(), pStatus, BAD_HEAP_PTR,
              "%s: THEAP = %lld puts the heap outside the data",
              hdu.label().c_str(), hdu.theap);
      return *pStatus;
    }
    pDesc->heapStart = hdu.dataStart + hdu.theap;
  }
  if (pDesc->heapEnd > hdu.dataEnd) {
    fail_in(file.path(), pStatus, BAD_PCOUNT,
            "%s: its rows and heap run past its data", hdu.label().c_str());
    return *pStatus;
  }
  ErrorMark mark; // absent scaling keywords
  for (const Column &column : hdu.columns) {
    ColumnDesc desc;
    desc.column = &column;
    desc.element = column.code == 'P' || column.code == 'Q'
                       ? element_code(column.tform)
                       : column.code;
    // Zero is tested first because strchr also finds the terminating zero of the string of
    // letters.
    if (desc.element == 0 || std::strchr("LXBIJKAEDCM", desc.element) == nullptr) {
      // The mark is cleared before the message is pushed, so that the message is not dropped with
      // what lies above the mark.
      mark.clear();
      fail_in(file.path(), pStatus, BAD_TFORM,
              "%s: column %d has TFORM '%s'", hdu.label().c_str(),
              column.number, column.tform.c_str());
      return *pStatus;
    }
    const std::string n = std::to_string(column.number);
    desc.hasScale = hdu.real_value(("TSCAL" + n).c_str(), &desc.tscal);
    desc.hasZero = hdu.real_value(("TZERO" + n).c_str(), &desc.tzero);
    if (!desc.hasScale)
      desc.tscal = 1;
    if (!desc.hasZero)
      desc.tzero = 0;
    desc.dims = tdim_axes(column.tdim);
    // An overflow sets -1. The axes are positive, so the product stays negative from there on and
    // cannot match a repeat count.
    long long product = 1;
    for (long long d : desc.dims)
      if (__builtin_mul_overflow(product, d, &product))
        product = -1;
    const bool fixed = column.code != 'P' && column.code != 'Q';
    if (!desc.dims.empty() && (!fixed || product != column.repeat))
      desc.dims.clear();
    desc.width = column.repeat;
    // A column of '60A' with TDIM '(20,3)' holds strings of 20, and '60A20' without TDIM also
    // gives 20; a width that does not divide the repeat leaves the whole 60.
    if (desc.element == 'A') {
      if (!desc.dims.empty()) {
        desc.width = desc.dims[0];
      } else if (fixed && column.width > 0 && column.width <= column.repeat &&
                 column.repeat % column.width == 0) {
        desc.width = column.width;
      }
    }
    pDesc->columns.push_back(std::move(desc));
  }
  return *pStatus;
}

} // namespace

STATUS describe_file(const std::string &path, const OpenOptions &options,
                     FileDescription *pOut, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  guarded(pStatus, [&] {
    // The old descriptions point into the file's HDUs, which open may replace, so they go first.
    pOut->hdus.clear();
    if (pOut->file.open(path, options, pStatus) != 0)
      return;
    const std::vector<Hdu> &hdus = pOut->file.hdus();
    pOut->hdus.reserve(hdus.size());
    for (const Hdu &hdu : hdus) {
      HduDesc desc;
      desc.hdu = &hdu;
      describe_cards(hdu, &desc.cards);
      if (hdu.is_table() &&
          describe_columns(pOut->file, hdu, &desc, pStatus) != 0)
        return;
      // An HDU is added only once its columns are described; after a failure the list holds just
      // the HDUs before it.
      pOut->hdus.push_back(std::move(desc));
    }
  });
  return *pStatus;
}

} // namespace tolvane::file
