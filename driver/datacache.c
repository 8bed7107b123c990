// SPDX-License-Identifier: GPL-2.0
/*
 * Reference data-cache driver: /dev/datacache0 and /dev/datacache1 answer
 * the registration and query requests of datacache_abi.h with the built-in
 * exposure series of datacache_series.h, or from a table of exposure
 * values that user space writes through debugfs.
 *
 * It is a test fixture and an example for camera drivers, so everything a
 * caller can get wrong is refused with the errno a driver would use, and
 * the failures of a real device can be switched on:
 *
 *   /sys/module/datacache/parameters/fail_open      errno per device
 *   /sys/module/datacache/parameters/fail_register  errno per device
 *   /sys/module/datacache/parameters/fail_query     errno per device
 *   /sys/module/datacache/parameters/registration_id
 *   /sys/bus/platform/drivers/datacache/unbind      "datacache.N" removes
 *                                                   device N, bind restores
 *   /sys/kernel/debug/datacache/values              the answer table
 *
 * A removed device keeps its open descriptors: every request on them then
 * fails with ENODEV until they are closed.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/ctype.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "datacache_abi.h"
#include "datacache_series.h"

#define DRIVER_NAME "datacache"

/* ---- faults ---- */

/* An errno a parameter may hold: 0 for none, else a positive error. */
static int errno_param_set(const char *val, const struct kernel_param *kp)
{
	int v;
	int ret = kstrtoint(val, 0, &v);

	if (ret)
		return ret;
	if (v < 0 || v > MAX_ERRNO)
		return -EINVAL;
	*(int *)kp->arg = v;
	return 0;
}

static const struct kernel_param_ops param_ops_errno = {
	.set = errno_param_set,
	.get = param_get_int,
};

#define param_check_errno(name, p) __param_check(name, p, int)

static int fail_open[DATACACHE_DEVICES];
module_param_array(fail_open, errno, NULL, 0644);
MODULE_PARM_DESC(fail_open, "errno that opening each device fails with (0: none)");

static int fail_register[DATACACHE_DEVICES];
module_param_array(fail_register, errno, NULL, 0644);
MODULE_PARM_DESC(fail_register, "errno that registrations fail with, per device");

static int fail_query[DATACACHE_DEVICES];
module_param_array(fail_query, errno, NULL, 0644);
MODULE_PARM_DESC(fail_query, "errno that well-formed queries fail with, per device");

static int registration_id = 5;
module_param(registration_id, int, 0644);
MODULE_PARM_DESC(registration_id, "id that registrations return (not negative)");

/* ---- the answer table ---- */

#define VALUES_LINE_MAX 256
#define VALUES_ROWS_MAX 65536

struct datacache_row {
	u64 time_us;
	u32 words[DATACACHE_REPLY_WORDS];
};

/*
 * Queries are answered by the row with the latest time not after theirs,
 * or by the first row before it. No table (none written yet, or an empty
 * one): the built-in series, as the stand-in answers. A table that failed
 * to load: EIO, so that no test ever gets numbers it did not ask for.
 */
static DEFINE_MUTEX(table_lock);
static struct datacache_row *table;
static size_t table_rows;
static bool table_broken;

static int table_lookup(unsigned int device, u32 seconds, u32 microseconds,
			u32 *words)
{
	u64 t = (u64)seconds * DATACACHE_MICROSECONDS_PER_SECOND + microseconds;
	const struct datacache_row *row;
	size_t i;
	int ret = 0;

	mutex_lock(&table_lock);
	if (table_broken) {
		ret = -EIO;
	} else if (!table_rows) {
		datacache_series_reply(device, seconds, microseconds, words);
	} else {
		row = &table[0];
		for (i = 1; i < table_rows && table[i].time_us <= t; i++)
			row = &table[i];
		memcpy(words, row->words, sizeof(row->words));
	}
	mutex_unlock(&table_lock);
	return ret;
}

/* A table being written: lines are checked as they arrive, installed on close. */
struct values_writer {
	char line[VALUES_LINE_MAX];
	size_t len;
	unsigned int number;
	struct datacache_row *rows;
	size_t count;
	size_t capacity;
	bool bad;
};

static bool parse_u32(char **p, u32 *out)
{
	u64 v = 0;

	if (!isdigit(**p))
		return false;
	while (isdigit(**p)) {
		v = v * 10 + (**p - '0');
		if (v > U32_MAX)
			return false;
		(*p)++;
	}
	*out = v;
	return true;
}

/* SECONDS[.FRACTION], the fraction of 1 to 6 digits. */
static bool parse_time(char **p, u64 *time_us)
{
	u32 seconds, microseconds = 0, scale = 100000;
	int digits = 0;

	if (!parse_u32(p, &seconds))
		return false;
	if (**p == '.') {
		(*p)++;
		while (isdigit(**p)) {
			if (++digits > 6)
				return false;
			microseconds += (**p - '0') * scale;
			scale /= 10;
			(*p)++;
		}
		if (!digits)
			return false;
	}
	*time_us = (u64)seconds * DATACACHE_MICROSECONDS_PER_SECOND + microseconds;
	return true;
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

/* SECONDS[.FRACTION] ISO FNUMBER_X10 EXPOSURE_US [WORD0], '#' to the end. */
static int values_parse_line(struct values_writer *w, char *line)
{
	static const int order[] = {
		DATACACHE_WORD_ISO, DATACACHE_WORD_FNUMBER_X10,
		DATACACHE_WORD_EXPOSURE_US, DATACACHE_WORD_UNUSED,
	};
	struct datacache_row row = {};
	char *p = line, *hash;
	int fields = 0;

	w->number++;
	hash = strchr(line, '#');
	if (hash)
		*hash = '\0';
	while (is_blank(*p))
		p++;
	if (!*p)
		return 0;

	if (!parse_time(&p, &row.time_us))
		goto bad;
	for (;;) {
		char *before = p;

		while (is_blank(*p))
			p++;
		if (!*p)
			break;
		if (p == before || fields == ARRAY_SIZE(order) ||
		    !parse_u32(&p, &row.words[order[fields]]))
			goto bad;
		fields++;
	}
	if (fields < 3)
		goto bad;
	if (w->count && row.time_us <= w->rows[w->count - 1].time_us) {
		pr_warn("values line %u: times must increase\n", w->number);
		return -EINVAL;
	}
	if (w->count == VALUES_ROWS_MAX) {
		pr_warn("values line %u: more than %d rows\n", w->number,
			VALUES_ROWS_MAX);
		return -EFBIG;
	}
	if (w->count == w->capacity) {
		size_t capacity = w->capacity ? 2 * w->capacity : 16;
		struct datacache_row *rows;

		rows = krealloc_array(w->rows, capacity, sizeof(*rows),
				      GFP_KERNEL);
		if (!rows)
			return -ENOMEM;
		w->rows = rows;
		w->capacity = capacity;
	}
	w->rows[w->count++] = row;
	return 0;

bad:
	pr_warn("values line %u: expected 'SECONDS.MICROSECONDS ISO FNUMBER_X10 EXPOSURE_US [WORD0]'\n",
		w->number);
	return -EINVAL;
}

static ssize_t values_write(struct file *file, const char __user *buf,
			    size_t count, loff_t *ppos)
{
	struct seq_file *m = file->private_data;
	struct values_writer *w = m->private;
	size_t done = 0;
	int ret;

	if (w->bad)
		return -EINVAL;
	while (done < count) {
		char c;

		if (get_user(c, buf + done))
			return done ? done : -EFAULT;
		done++;
		if (c != '\n') {
			if (w->len == VALUES_LINE_MAX - 1) {
				pr_warn("values line %u: too long\n",
					w->number + 1);
				w->bad = true;
				return -EINVAL;
			}
			w->line[w->len++] = c ? c : ' ';
			continue;
		}
		w->line[w->len] = '\0';
		w->len = 0;
		ret = values_parse_line(w, w->line);
		if (ret) {
			w->bad = true;
			return ret;
		}
	}
	*ppos += done;
	return done;
}

static int values_show(struct seq_file *m, void *unused)
{
	size_t i;

	mutex_lock(&table_lock);
	if (table_broken)
		seq_puts(m, "# broken: queries fail with EIO\n");
	for (i = 0; i < table_rows; i++) {
		const struct datacache_row *r = &table[i];
		u32 microseconds;
		u64 seconds = div_u64_rem(r->time_us,
					  DATACACHE_MICROSECONDS_PER_SECOND,
					  &microseconds);

		seq_printf(m, "%llu.%06u %u %u %u %u\n", seconds, microseconds,
			   r->words[DATACACHE_WORD_ISO],
			   r->words[DATACACHE_WORD_FNUMBER_X10],
			   r->words[DATACACHE_WORD_EXPOSURE_US],
			   r->words[DATACACHE_WORD_UNUSED]);
	}
	mutex_unlock(&table_lock);
	return 0;
}

/*
 * Opened for reading it shows the table; opened for writing it takes a new
 * one, which replaces the old when the file is closed.
 */
static int values_open(struct inode *inode, struct file *file)
{
	struct values_writer *w;
	int ret;

	if ((file->f_mode & FMODE_READ) && (file->f_mode & FMODE_WRITE))
		return -EINVAL;
	if (file->f_mode & FMODE_READ)
		return single_open(file, values_show, NULL);

	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	ret = single_open(file, values_show, w);
	if (ret)
		kfree(w);
	return ret;
}

static int values_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;
	struct values_writer *w = m->private;
	struct datacache_row *old;

	if (!w)
		return single_release(inode, file);

	if (!w->bad && w->len) {
		w->line[w->len] = '\0';
		if (values_parse_line(w, w->line))
			w->bad = true;
	}
	mutex_lock(&table_lock);
	old = table;
	table_broken = w->bad;
	if (w->bad) {
		table = NULL;
		table_rows = 0;
		kfree(w->rows);
	} else {
		table = w->rows;
		table_rows = w->count;
	}
	mutex_unlock(&table_lock);
	kfree(old);
	if (w->bad)
		pr_warn("values table refused: queries fail with EIO\n");
	else if (!w->count)
		pr_info("no values table: the built-in series\n");
	else
		pr_info("values table of %zu rows\n", w->count);
	kfree(w);
	return single_release(inode, file);
}

static loff_t values_llseek(struct file *file, loff_t offset, int whence)
{
	if (file->f_mode & FMODE_WRITE)
		return -ESPIPE;
	return seq_lseek(file, offset, whence);
}

static const struct file_operations values_fops = {
	.owner = THIS_MODULE,
	.open = values_open,
	.read = seq_read,
	.write = values_write,
	.llseek = values_llseek,
	.release = values_release,
};

/* ---- the devices ---- */

/* Lives until the device is removed and its last descriptor closed. */
struct datacache_dev {
	struct kref kref;
	struct miscdevice misc;
	struct mutex lock;	/* gone, and the registration of every file */
	bool gone;
	unsigned int index;
	char name[16];
};

struct datacache_file {
	struct datacache_dev *dev;
	bool registered;
	s32 id;
};

static void datacache_dev_free(struct kref *kref)
{
	kfree(container_of(kref, struct datacache_dev, kref));
}

static int datacache_open(struct inode *inode, struct file *file)
{
	/* misc_open() calls this under its lock, so the device is still registered. */
	struct miscdevice *misc = file->private_data;
	struct datacache_dev *dev = container_of(misc, struct datacache_dev, misc);
	struct datacache_file *f;
	int error = READ_ONCE(fail_open[dev->index]);

	if (error)
		return -error;
	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return -ENOMEM;
	kref_get(&dev->kref);
	f->dev = dev;
	file->private_data = f;
	return nonseekable_open(inode, file);
}

static int datacache_release(struct inode *inode, struct file *file)
{
	struct datacache_file *f = file->private_data;

	kref_put(&f->dev->kref, datacache_dev_free);
	kfree(f);
	return 0;
}

static long datacache_register(struct datacache_file *f, void __user *arg)
{
	static const u32 params[] = DATACACHE_REGISTER_PARAMS;
	struct datacache_register r;
	int error;
	s32 id;

	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	/* The name and its NUL fill the field: no padding to check. */
	BUILD_BUG_ON(sizeof(DATACACHE_REGISTER_NAME) != sizeof(r.name));
	if (memcmp(r.name, DATACACHE_REGISTER_NAME, sizeof(r.name)) ||
	    memcmp(r.params, params, sizeof(params)))
		return -EINVAL;
	error = READ_ONCE(fail_register[f->dev->index]);
	if (error)
		return -error;
	id = READ_ONCE(registration_id);
	if (id < 0)
		return -EINVAL;
	f->registered = true;
	f->id = id;
	return id;
}

static long datacache_query(struct datacache_file *f, void __user *arg)
{
	struct datacache_reply reply = {};
	struct datacache_query q;
	int error;

	if (copy_from_user(&q, arg, sizeof(q)))
		return -EFAULT;
	if (!f->registered || q.id != f->id || q.count != DATACACHE_QUERY_COUNT ||
	    q.microseconds >= DATACACHE_MICROSECONDS_PER_SECOND)
		return -EINVAL;
	if (!q.reply)
		return -EFAULT;
	error = READ_ONCE(fail_query[f->dev->index]);
	if (error)
		return -error;
	error = table_lookup(f->dev->index, q.seconds, q.microseconds,
			     reply.words);
	if (error)
		return error;
	if (copy_to_user(q.reply, &reply, sizeof(reply)))
		return -EFAULT;
	return 0;
}

static long datacache_ioctl(struct file *file, unsigned int cmd,
			    unsigned long arg)
{
	struct datacache_file *f = file->private_data;
	struct datacache_dev *dev = f->dev;
	long ret;

	mutex_lock(&dev->lock);
	if (dev->gone)
		ret = -ENODEV;
	else if (cmd == DATACACHE_IOC_REGISTER)
		ret = datacache_register(f, (void __user *)arg);
	else if (cmd == DATACACHE_IOC_QUERY)
		ret = datacache_query(f, (void __user *)arg);
	else
		ret = -ENOTTY;
	mutex_unlock(&dev->lock);
	return ret;
}

static const struct file_operations datacache_fops = {
	.owner = THIS_MODULE,
	.open = datacache_open,
	.release = datacache_release,
	.unlocked_ioctl = datacache_ioctl,
	.llseek = no_llseek,
};

static int datacache_probe(struct platform_device *pdev)
{
	struct datacache_dev *dev;
	int ret;

	if (pdev->id < 0 || pdev->id >= DATACACHE_DEVICES)
		return -EINVAL;
	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	kref_init(&dev->kref);
	mutex_init(&dev->lock);
	dev->index = pdev->id;
	snprintf(dev->name, sizeof(dev->name), DATACACHE_DEVICE_PREFIX "%u",
		 dev->index);
	dev->misc.minor = MISC_DYNAMIC_MINOR;
	dev->misc.name = dev->name;
	dev->misc.fops = &datacache_fops;
	dev->misc.parent = &pdev->dev;
	dev->misc.mode = 0666;
	ret = misc_register(&dev->misc);
	if (ret) {
		kfree(dev);
		return ret;
	}
	platform_set_drvdata(pdev, dev);
	dev_info(&pdev->dev, "/dev/%s ready\n", dev->name);
	return 0;
}

/* Open descriptors keep the memory; their requests fail from here on. */
static int datacache_remove(struct platform_device *pdev)
{
	struct datacache_dev *dev = platform_get_drvdata(pdev);

	misc_deregister(&dev->misc);
	mutex_lock(&dev->lock);
	dev->gone = true;
	mutex_unlock(&dev->lock);
	dev_info(&pdev->dev, "/dev/%s removed\n", dev->name);
	kref_put(&dev->kref, datacache_dev_free);
	return 0;
}

static struct platform_driver datacache_driver = {
	.probe = datacache_probe,
	.remove = datacache_remove,
	.driver = {
		.name = DRIVER_NAME,
	},
};

/* ---- the module ---- */

static struct platform_device *devices[DATACACHE_DEVICES];
static struct dentry *debug_dir;

static void datacache_unregister_devices(void)
{
	int i;

	for (i = 0; i < DATACACHE_DEVICES; i++) {
		if (!IS_ERR_OR_NULL(devices[i]))
			platform_device_unregister(devices[i]);
		devices[i] = NULL;
	}
}

static int __init datacache_init(void)
{
	int ret, i;

	BUILD_BUG_ON(DATACACHE_IOC_REGISTER != DATACACHE_IOC_REGISTER_NUMBER);
	BUILD_BUG_ON(DATACACHE_IOC_QUERY != (sizeof(void *) == 4 ?
		     DATACACHE_IOC_QUERY_NUMBER_ILP32 :
		     DATACACHE_IOC_QUERY_NUMBER_LP64));

	ret = platform_driver_register(&datacache_driver);
	if (ret)
		return ret;
	for (i = 0; i < DATACACHE_DEVICES; i++) {
		devices[i] = platform_device_register_simple(DRIVER_NAME, i,
							     NULL, 0);
		if (IS_ERR(devices[i])) {
			ret = PTR_ERR(devices[i]);
			datacache_unregister_devices();
			platform_driver_unregister(&datacache_driver);
			return ret;
		}
	}
	debug_dir = debugfs_create_dir(DRIVER_NAME, NULL);
	debugfs_create_file("values", 0600, debug_dir, NULL, &values_fops);
	pr_info("register 0x%08x, query 0x%08x, registration id %d\n",
		DATACACHE_IOC_REGISTER, DATACACHE_IOC_QUERY, registration_id);
	return 0;
}

static void __exit datacache_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	datacache_unregister_devices();
	platform_driver_unregister(&datacache_driver);
	kfree(table);
}

module_init(datacache_init);
module_exit(datacache_exit);

MODULE_DESCRIPTION("Reference data-cache driver for exposure data by frame time");
MODULE_LICENSE("GPL");
