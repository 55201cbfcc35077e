// In-memory tables and datasets for tests: every array malloc'ed, as the
// library's records require, and filled with values derived from a seed so
// that two tables built alike are equal and two seeds differ.
#ifndef TOLVANE_TEST_BUILDERS_H
#define TOLVANE_TEST_BUILDERS_H

#include <initializer_list>
#include <string>
#include <vector>

#include "tolvane.h"

namespace builders {

// A target row named `name` with id `id`, other fields from `seed`.
target make_target(const char *name, int id, int seed = 0);
// Fills *pTargets (rows malloc'ed) with one row per name; ids default to
// 1, 2, 3, ...
void fill_targets(oi_target *pTargets, std::initializer_list<const char *> names,
                  std::vector<int> ids = {});

oi_array *make_array(const char *arrname, int nelement, int seed = 0);
// Channels first, first + step, ...; bands of step / 2.
oi_wavelength *make_wavelength(const char *insname, int nwave,
                               float first = 1.5e-6f, float step = 5e-8f);
// numrec records of nwave channels; record r gets targetIds[r % size].
oi_vis *make_vis(const char *insname, const char *arrname, long numrec,
                 int nwave, std::vector<int> targetIds = {1}, int seed = 0);
oi_vis2 *make_vis2(const char *insname, const char *arrname, long numrec,
                   int nwave, std::vector<int> targetIds = {1}, int seed = 0);
oi_t3 *make_t3(const char *insname, const char *arrname, long numrec,
               int nwave, std::vector<int> targetIds = {1}, int seed = 0);

// An oi_fits that owns its tables and releases them with free_oi_fits.
// add() appends a table to its list (and raises the count); index() puts
// the array and wavelength tables under their names, as a file read does.
class Dataset {
public:
  Dataset();
  ~Dataset();
  Dataset(const Dataset &) = delete;
  Dataset &operator=(const Dataset &) = delete;

  oi_fits *get() { return &oi_; }
  const oi_fits *get() const { return &oi_; }
  oi_fits *operator->() { return &oi_; }

  Dataset &targets(std::initializer_list<const char *> names,
                   std::vector<int> ids = {});
  Dataset &add(oi_array *pArray);
  Dataset &add(oi_wavelength *pWave);
  Dataset &add(oi_vis *pVis);
  Dataset &add(oi_vis2 *pVis2);
  Dataset &add(oi_t3 *pT3);
  Dataset &index();

private:
  oi_fits oi_;
};

// The n-th table of a list.
template <class T> T *nth(GList *list, int n) {
  return static_cast<T *>(g_list_nth_data(list, n));
}

} // namespace builders

#endif
