/*
 * memory_files.c: OIFITS files that live in memory (memory_files.h).
 */
#define _GNU_SOURCE /* memfd_create */

#include "memory_files.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/*
 * The memory of a CFITSIO memory file. CFITSIO reads parts of its buffer
 * that it has not written yet (the rest of a header block, looking for
 * blank cards), which on disk are zeros; here too every byte it is given
 * is zero until written. CFITSIO grows its buffer by a fixed step; each
 * block doubles instead, so that a file of n bytes costs a few copies, not
 * n over the step. A block records, just before the bytes CFITSIO sees,
 * how much CFITSIO asked for and how much it holds.
 */
typedef union {
  struct {
    size_t size, capacity;
  } held;
  double align;
} zeroed_header;

static void *zeroed_realloc(void *bytes, size_t size) {
  zeroed_header *block = bytes ? (zeroed_header *)bytes - 1 : NULL;
  size_t before = block ? block->held.size : 0;
  size_t capacity = block ? block->held.capacity : 0;
  if (size > capacity) {
    size_t grown = capacity > ((size_t)-1 - sizeof *block) / 2 ? size
                                                              : 2 * capacity;
    if (grown < size)
      grown = size;
    if (grown > (size_t)-1 - sizeof *block)
      return NULL;
    block = (zeroed_header *)realloc(block, sizeof *block + grown);
    if (block == NULL)
      return NULL;
    block->held.capacity = grown;
  }
  if (size > before)
    memset((char *)(block + 1) + before, 0, size - before);
  block->held.size = size;
  return block + 1;
}

static void zeroed_free(void *bytes) {
  if (bytes != NULL)
    free((zeroed_header *)bytes - 1);
}

void *oifile_write_memory(const oi_fits *pOi, size_t *pLength,
                          STATUS *pStatus) {
  /* CFITSIO grows the buffer by this much at a time. */
  const size_t step = 1 << 20;
  size_t size = step;
  void *buffer;
  fitsfile *fptr = NULL;
  STATUS closeStatus = 0;
  LONGLONG head = 0, data = 0, length = 0;
  int extver;
  GList *link;

  *pLength = 0;
  if (*pStatus != 0)
    return NULL;
  buffer = zeroed_realloc(NULL, size);
  if (buffer == NULL)
    return NULL;
  fits_create_memfile(&fptr, &buffer, &size, step, zeroed_realloc, pStatus);
  write_oi_target(fptr, pOi->targets, pStatus);
  for (link = pOi->arrayList, extver = 1; link; link = link->next)
    write_oi_array(fptr, *(oi_array *)link->data, extver++, pStatus);
  for (link = pOi->wavelengthList, extver = 1; link; link = link->next)
    write_oi_wavelength(fptr, *(oi_wavelength *)link->data, extver++,
                        pStatus);
  for (link = pOi->visList, extver = 1; link; link = link->next)
    write_oi_vis(fptr, *(oi_vis *)link->data, extver++, pStatus);
  for (link = pOi->vis2List, extver = 1; link; link = link->next)
    write_oi_vis2(fptr, *(oi_vis2 *)link->data, extver++, pStatus);
  for (link = pOi->t3List, extver = 1; link; link = link->next)
    write_oi_t3(fptr, *(oi_t3 *)link->data, extver++, pStatus);
  if (fptr != NULL) {
    /* The buffer is larger than the file, which ends where its last HDU,
       the current one, does once flushed. */
    fits_flush_file(fptr, pStatus);
    fits_get_hduaddrll(fptr, &head, &data, &length, pStatus);
    fits_close_file(fptr, *pStatus == 0 ? pStatus : &closeStatus);
  }
  if (*pStatus != 0) {
    zeroed_free(buffer);
    return NULL;
  }
  *pLength = (size_t)length;
  return buffer;
}

void oifile_free_written(void *bytes) { zeroed_free(bytes); }

int oifile_memory_fd(const void *bytes, size_t size) {
  const char *next = (const char *)bytes;
  int fd = memfd_create("oifile", MFD_CLOEXEC);

  if (fd < 0)
    return -1;
  while (size > 0) {
    ssize_t done = write(fd, next, size);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      const int reason = done == 0 ? ENOSPC : errno;
      close(fd);
      errno = reason;
      return -1;
    }
    next += done;
    size -= (size_t)done;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    const int reason = errno;
    close(fd);
    errno = reason;
    return -1;
  }
  return fd;
}
