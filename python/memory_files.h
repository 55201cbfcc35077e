/*
 * memory_files.h: OIFITS files that live in memory, for OiFits.to_bytes()
 * and OiFits.from_bytes(). Plain C, no Python.
 */
#ifndef OIFILE_MEMORY_FILES_H
#define OIFILE_MEMORY_FILES_H

#include <stddef.h>

#include "oifile.h"

/*
 * The bytes of the OIFITS file that write_oi_fits() makes of *pOi, in the
 * same order and numbering, written to a CFITSIO memory file. Returns the
 * buffer, *pLength bytes of file (the buffer may be larger); release it
 * with oifile_free_written(). Returns null on failure: with *pStatus set
 * and CFITSIO's messages stacked when CFITSIO failed, with *pStatus 0 when
 * the first buffer could not be allocated. Nothing is done when *pStatus
 * is already set.
 */
void *oifile_write_memory(const oi_fits *pOi, size_t *pLength,
                          STATUS *pStatus);

/* Releases a buffer of oifile_write_memory(); null is ignored. */
void oifile_free_written(void *bytes);

/*
 * A new anonymous memory file (no name in any folder) holding the size
 * bytes at bytes, rewound, so that a dataset read from it goes through
 * read_oi_fits() itself, with every check a file on disk gets. Returns its
 * descriptor, which the caller closes, or -1 with errno set.
 */
int oifile_memory_fd(const void *bytes, size_t size);

#endif
