/*
 * merge_files: reads OIFITS files, merges them in the order given and
 * writes the result, printing each dataset's summary.
 *
 *   merge_files OUT IN1 [IN2 ...]
 *
 * OUT must not exist yet (CFITSIO refuses to replace a file unless its name
 * starts with "!").
 */
#include <stdio.h>
#include <stdlib.h>

#include "tolvane.h"

int main(int argc, char *argv[]) {
  const int ninputs = argc - 2;
  oi_fits *inputs;
  GList *inList = NULL;
  oi_fits merged;
  STATUS status = 0;
  int i, result;

  if (argc < 3) {
    fprintf(stderr, "usage: merge_files OUT IN1 [IN2 ...]\n");
    return 2;
  }
  inputs = calloc(ninputs, sizeof *inputs);
  if (inputs == NULL)
    return 1;

  for (i = 0; i < ninputs && status == 0; ++i) {
    /* A failed read reports itself on standard error and leaves the
       container empty. */
    if (read_oi_fits(argv[i + 2], &inputs[i], &status) == 0) {
      printf("%s:\n", argv[i + 2]);
      print_oi_fits_summary(&inputs[i]);
      inList = g_list_prepend(inList, &inputs[i]);
    }
  }
  if (status == 0) {
    inList = g_list_reverse(inList);
    result = merge_oi_fits_list(inList, &merged);
    if (result == OI_MERGE_OK) {
      printf("merged:\n");
      print_oi_fits_summary(&merged);
      write_oi_fits(argv[1], merged, &status);
    } else {
      status = 1;
    }
    free_oi_fits(&merged);
  }

  g_list_free(inList);
  for (i = 0; i < ninputs; ++i)
    free_oi_fits(&inputs[i]);
  free(inputs);
  return status == 0 ? 0 : 1;
}
