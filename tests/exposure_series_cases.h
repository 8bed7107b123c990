/* Frames and what the built-in exposure series answers for them, with the
 * numbers written out: the stand-in's tests and the kernel module's tests
 * both hold their driver to this one table, so the two agree. The times
 * sit on the turns of the sweep (shutter done, aperture done, darkest,
 * wrapping round) and where the frame time no longer fits 32 bits in
 * microseconds or in quarter seconds. */
#pragma once

#include <cstdint>

struct ExposureSeriesCase {
  int device;
  uint32_t seconds, microseconds;
  /* Unused word (mark and step), ISO, f-number x10, exposure in us. */
  uint32_t words[4];
};

inline constexpr ExposureSeriesCase kExposureSeriesCases[] = {
  { 0, 0, 0, { 0xDC000000u, 100, 56, 250 } },                /* brightest */
  { 0, 0, 249999, { 0xDC000000u, 100, 56, 250 } },
  { 0, 0, 250000, { 0xDC000001u, 100, 56, 313 } },
  { 0, 5, 250000, { 0xDC000015u, 100, 56, 33333 } },         /* shutter at 1/30 */
  { 0, 5, 500000, { 0xDC000016u, 100, 50, 33333 } },
  { 0, 7, 750000, { 0xDC00001Fu, 100, 18, 33333 } },         /* aperture open */
  { 0, 8, 0, { 0xDC000020u, 125, 18, 33333 } },
  { 0, 10, 750000, { 0xDC00002Bu, 1600, 18, 33333 } },       /* darkest */
  { 0, 11, 0, { 0xDC00002Cu, 1250, 18, 33333 } },            /* and back */
  { 0, 21, 250000, { 0xDC000055u, 100, 56, 313 } },
  { 0, 21, 500000, { 0xDC000000u, 100, 56, 250 } },          /* over again */
  { 0, 1073741824, 0, { 0xDC000010u, 100, 56, 10000 } },     /* 2^32 quarters */
  { 0, 4294967295u, 999999, { 0xDC00003Fu, 100, 45, 33333 } },
  { 1, 0, 0, { 0xDC000014u, 100, 56, 25000 } },              /* 20 steps ahead */
  { 1, 5, 750000, { 0xDC00002Bu, 1600, 18, 33333 } },
  { 1, 6, 0, { 0xDC00002Cu, 1250, 18, 33333 } },
  { 1, 4294967295u, 999999, { 0xDC000053u, 100, 56, 500 } },
};
