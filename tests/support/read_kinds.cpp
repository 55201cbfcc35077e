/*
 * Pairs each table kind with a fixture maker and a checked read, in one list built on first use. A
 * read fills a fresh record, compares it with the fixture or checks that it holds no arrays,
 * releases it and returns the status.
 */
#include "read_kinds.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "fixture_match.h"
#include "same_records.h"

namespace kinds {

namespace {

// Overloads give the generic code in reading one name for the six C functions that free a record.
void release(oi_target &t) { free_oi_target(&t); }
void release(oi_array &t) { free_oi_array(&t); }
void release(oi_wavelength &t) { free_oi_wavelength(&t); }
void release(oi_vis &t) { free_oi_vis(&t); }
void release(oi_vis2 &t) { free_oi_vis2(&t); }
void release(oi_t3 &t) { free_oi_t3(&t); }

template <class T, class Read> auto reading(Read read) {
  return [read](fitsfile *f, const fixture::Table &file, STATUS *s,
                inspect::Output *out) {
    // Value-initialised, so its pointers are null before the reader runs and a read that fails
    // early can still be checked and released.
    T t{};
    if (out != nullptr)
      *out = inspect::capture([&] { read(f, &t, s); });
    else
      read(f, &t, s);
    if (*s == 0) {
      // EXPECT rather than ASSERT, so that a mismatch does not keep the record from being
      // released.
      EXPECT_TRUE(matches::table(file, t));
    } else {
      EXPECT_TRUE(same::no_arrays(t));
    }
    release(t);
    return *s;
  };
}

} // namespace

const std::vector<Kind> &all() {
  // The list lives until the program ends, so references returned by named stay valid.
  static const std::vector<Kind> every = {
      {"OI_TARGET", [](long rows, int) { return fixture::oi_target(rows); },
       reading<oi_target>(read_oi_target)},
      {"OI_ARRAY", [](long rows, int) { return fixture::oi_array("A", rows); },
       reading<oi_array>(read_next_oi_array)},
      {"OI_WAVELENGTH",
       [](long rows, int) { return fixture::oi_wavelength("W", rows); },
       reading<oi_wavelength>(read_next_oi_wavelength)},
      {"OI_VIS",
       [](long rows, int nwave) {
         return fixture::oi_vis("W", "A", rows, nwave);
       },
       reading<oi_vis>(read_next_oi_vis)},
      {"OI_VIS2",
       [](long rows, int nwave) {
         return fixture::oi_vis2("W", "", rows, nwave);
       },
       reading<oi_vis2>(read_next_oi_vis2)},
      {"OI_T3",
       [](long rows, int nwave) {
         return fixture::oi_t3("W", "A", rows, nwave);
       },
       reading<oi_t3>(read_next_oi_t3)},
  };
  return every;
}

const Kind &named(const std::string &name) {
  for (const Kind &kind : all())
    if (name == kind.name)
      return kind;
  throw std::invalid_argument(name);
}

} // namespace kinds
