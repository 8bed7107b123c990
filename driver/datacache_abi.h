/* SPDX-License-Identifier: (GPL-2.0 WITH Linux-syscall-note) OR LGPL-2.1-or-later */
/*
 * The data-cache driver's user-space interface: the device nodes, the two
 * requests and their records. The kernel module, the user-space stand-in
 * and the element's sensor-data code all include this one file.
 *
 * Records travel in the CPU's native byte order. The query carries a plain
 * pointer to the reply, so its size follows the pointer size: 20 bytes on
 * the 32-bit camera, 24 on a 64-bit machine.
 */
#ifndef DATACACHE_ABI_H
#define DATACACHE_ABI_H

#include <linux/ioctl.h>
#include <linux/types.h>

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#ifndef __cplusplus
#include <assert.h>
#endif
/* User space has no address-space annotations. */
#ifndef __user
#define __user
#endif
#endif

/* /dev/datacache0 and /dev/datacache1. */
#define DATACACHE_DEVICES 2
#define DATACACHE_DEVICE_PREFIX "datacache"

/* The registration names the cache and selects its layout. */
#define DATACACHE_REGISTER_NAME "sensor_data"
#define DATACACHE_REGISTER_NAME_SIZE 12
#define DATACACHE_REGISTER_PARAMS { 0, 0, 1, 0 }

struct datacache_register {
	char name[DATACACHE_REGISTER_NAME_SIZE];	/* name, NUL padded */
	__u32 params[4];
};

/* What a query writes to the address it carries. */
enum datacache_reply_word {
	DATACACHE_WORD_UNUSED,
	DATACACHE_WORD_ISO,		/* low 16 bits */
	DATACACHE_WORD_FNUMBER_X10,
	DATACACHE_WORD_EXPOSURE_US,
	DATACACHE_REPLY_WORDS
};

struct datacache_reply {
	__u32 words[DATACACHE_REPLY_WORDS];
};

/* Words asked for: the three after the unused one. */
#define DATACACHE_QUERY_COUNT 3
#define DATACACHE_MICROSECONDS_PER_SECOND 1000000

struct datacache_query {
	__s32 id;			/* what the registration returned */
	__u32 count;			/* DATACACHE_QUERY_COUNT */
	struct datacache_reply __user *reply;
	__u32 seconds;			/* the frame time */
	__u32 microseconds;		/* below one second */
};

/*
 * Both requests are numbered as reads although the registration only
 * passes data in: the numbers are the camera driver's, fixed long ago.
 * The register request returns the registration id, the query 0.
 */
#define DATACACHE_IOC_REGISTER _IOR('+', 0, struct datacache_register)
#define DATACACHE_IOC_QUERY _IOR('+', 3, struct datacache_query)

/* The numbers above, as the camera knows them. */
#define DATACACHE_IOC_REGISTER_NUMBER 0x801C2B00u
#define DATACACHE_IOC_QUERY_NUMBER_ILP32 0x80142B03u
#define DATACACHE_IOC_QUERY_NUMBER_LP64 0x80182B03u

/* Pin the layout wherever this is compiled. */
static_assert(sizeof(struct datacache_register) == 28, "register record");
static_assert(offsetof(struct datacache_register, params) == 12,
	      "register params");
static_assert(sizeof(struct datacache_reply) == 16, "reply");
static_assert(offsetof(struct datacache_query, id) == 0, "query id");
static_assert(offsetof(struct datacache_query, count) == 4, "query count");
static_assert(offsetof(struct datacache_query, reply) == 8, "query reply");
static_assert(sizeof(struct datacache_query) ==
	      (sizeof(void *) == 4 ? 20 : 24), "query record");
static_assert(offsetof(struct datacache_query, seconds) ==
	      (sizeof(void *) == 4 ? 12 : 16), "query seconds");
static_assert(offsetof(struct datacache_query, microseconds) ==
	      (sizeof(void *) == 4 ? 16 : 20), "query microseconds");

/*
 * The kernel's own _IOR is no constant expression; the module checks the
 * numbers when it loads instead.
 */
#ifndef __KERNEL__
static_assert(DATACACHE_IOC_REGISTER == DATACACHE_IOC_REGISTER_NUMBER,
	      "register request number");
static_assert(DATACACHE_IOC_QUERY == (sizeof(void *) == 4 ?
	      DATACACHE_IOC_QUERY_NUMBER_ILP32 : DATACACHE_IOC_QUERY_NUMBER_LP64),
	      "query request number");
#endif

#endif /* DATACACHE_ABI_H */
