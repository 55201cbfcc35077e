// Messages longer than CFITSIO's 80 characters go on its stack in pieces;
// read_messages() puts them together again exactly, whatever the blanks in
// them and wherever they fall, and leaves CFITSIO's own messages apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status.h"

namespace {

std::vector<std::string> round_trip(const std::string &text) {
  fits_clear_errmsg();
  tolvane::add_message("%s", text.c_str());
  return tolvane::read_messages();
}

TEST(Messages, LongMessagesComeBackWhole) {
  const std::string folder(150, 'd');
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"short", "HDU 3 cannot be read"},
      {"exactly 80", std::string(80, 'x')},
      {"81, no blank", std::string(81, 'x')},
      {"words", "a renamed instrument is wider than its INSNAME column, "
                "which the table gives as '4A', in the second input of three"},
      {"a path without blanks", "in /tmp/" + folder + "/no-such-aliases.txt"},
      {"a path of 300 characters, then words",
       "/" + std::string(300, 'p') + ": No such file or directory"},
      {"blanks in a row", "in /data/two  blanks/" + folder + "   three"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(round_trip(c.text), std::vector<std::string>{c.text});
  }
}

TEST(Messages, BlanksAnywhereInAPathSurvive) {
  // A blank, or two, at every place a piece may end.
  for (const char *blanks : {" ", "  ", "   "})
    for (std::size_t at = 30; at < 250; ++at) {
      std::string path = "/" + std::string(260, 'n');
      path.replace(at, std::string(blanks).size(), blanks);
      const std::string text = "in " + path + ".fits";
      SCOPED_TRACE(text);
      ASSERT_EQ(round_trip(text), std::vector<std::string>{text});
    }
}

TEST(Messages, EveryPieceFitsAndCfitsioMessagesStayApart) {
  fits_clear_errmsg();
  fits_write_errmsg("Error reading data buffer from file:");
  tolvane::add_message("in /%s/x.fits", std::string(170, 'q').c_str());
  fits_write_errmsg("Failed to move to HDU number 2 (ffmahd).");
  // A trailing blank would read as a piece to be continued.
  tolvane::add_message("ends in blanks   ");
  fits_write_errmsg("the last");
  EXPECT_EQ(tolvane::read_messages(),
            (std::vector<std::string>{
                "Error reading data buffer from file:",
                "in /" + std::string(170, 'q') + "/x.fits",
                "Failed to move to HDU number 2 (ffmahd).", "ends in blanks",
                "the last"}));
  // What a report shows of the pieces: none wider than CFITSIO keeps.
  tolvane::add_message("%s", std::string(500, 'w').c_str());
  char piece[FLEN_ERRMSG];
  int pieces = 0;
  while (fits_read_errmsg(piece) != 0) {
    EXPECT_LE(std::string(piece).size(), 80u);
    ++pieces;
  }
  EXPECT_EQ(pieces, 7); // 78 characters a piece
}

} // namespace
