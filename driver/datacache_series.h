/* SPDX-License-Identifier: (GPL-2.0 WITH Linux-syscall-note) OR LGPL-2.1-or-later */
/*
 * What a data-cache driver answers before anyone gives it a table: an
 * auto-exposure sweep that is a pure function of the frame time and the
 * device, so that a plain pipeline gets exposure data and every driver of
 * ours (the kernel module and the user-space stand-in) gives the same
 * numbers for the same frame.
 *
 * One third stop every quarter second as the scene darkens: the shutter
 * from 1/4000 s to 1/30 s first, then the aperture from f/5.6 to f/1.8,
 * then the gain from ISO 100 to 1600; then back the same way, and over
 * again. The second device runs 20 steps ahead so the channels differ.
 *
 * 32-bit arithmetic only: the module runs on a 32-bit kernel, which has
 * no plain 64-bit division.
 */
#ifndef DATACACHE_SERIES_H
#define DATACACHE_SERIES_H

#include "datacache_abi.h"

#define DATACACHE_SERIES_STEP_US 250000
#define DATACACHE_SERIES_DEVICE_LEAD 20
/* In the unused word, with the step number in the low bits. */
#define DATACACHE_SERIES_MARK 0xDC000000u

#define DATACACHE_SERIES_EXPOSURES 22
#define DATACACHE_SERIES_APERTURES 11
#define DATACACHE_SERIES_GAINS 13
/* Steps from the brightest setting to the darkest. */
#define DATACACHE_SERIES_LEVELS (DATACACHE_SERIES_EXPOSURES + \
	DATACACHE_SERIES_APERTURES + DATACACHE_SERIES_GAINS - 3)
#define DATACACHE_SERIES_PERIOD (2 * DATACACHE_SERIES_LEVELS)

/* Where LEVEL is on a scale that starts moving at FIRST and has LAST. */
static inline __u32 datacache_series_index(__u32 level, __u32 first,
					   __u32 last)
{
	if (level <= first)
		return 0;
	return level - first < last ? level - first : last;
}

static inline void datacache_series_reply(unsigned int device, __u32 seconds,
					  __u32 microseconds,
					  __u32 words[DATACACHE_REPLY_WORDS])
{
	static const __u32 exposure_us[DATACACHE_SERIES_EXPOSURES] = {
		250, 313, 400, 500, 625, 800, 1000, 1250, 1563, 2000, 2500,
		3125, 4000, 5000, 6250, 8000, 10000, 12500, 16667, 20000,
		25000, 33333
	};
	static const __u32 f_number_x10[DATACACHE_SERIES_APERTURES] = {
		56, 50, 45, 40, 35, 32, 28, 25, 22, 20, 18
	};
	static const __u32 iso[DATACACHE_SERIES_GAINS] = {
		100, 125, 160, 200, 250, 320, 400, 500, 640, 800, 1000, 1250,
		1600
	};
	const __u32 exposures = DATACACHE_SERIES_EXPOSURES - 1;
	const __u32 apertures = DATACACHE_SERIES_APERTURES - 1;
	const __u32 gains = DATACACHE_SERIES_GAINS - 1;
	const __u32 per_second = DATACACHE_MICROSECONDS_PER_SECOND /
		DATACACHE_SERIES_STEP_US;
	/*
	 * The step is (time in steps + lead) modulo the period; the seconds
	 * are reduced first so that nothing overflows 32 bits.
	 */
	__u32 step = ((seconds % DATACACHE_SERIES_PERIOD) * per_second +
		      microseconds / DATACACHE_SERIES_STEP_US +
		      device * DATACACHE_SERIES_DEVICE_LEAD) %
		     DATACACHE_SERIES_PERIOD;
	__u32 level = step <= DATACACHE_SERIES_LEVELS ? step :
		DATACACHE_SERIES_PERIOD - step;

	words[DATACACHE_WORD_UNUSED] = DATACACHE_SERIES_MARK | step;
	words[DATACACHE_WORD_ISO] =
		iso[datacache_series_index(level, exposures + apertures, gains)];
	words[DATACACHE_WORD_FNUMBER_X10] =
		f_number_x10[datacache_series_index(level, exposures, apertures)];
	words[DATACACHE_WORD_EXPOSURE_US] =
		exposure_us[datacache_series_index(level, 0, exposures)];
}

#endif /* DATACACHE_SERIES_H */
