/* insn_count: a TCG plugin for qemu-user that counts the guest
 * instructions a program executes, over all its threads, and prints the
 * sum to stderr when the program exits:
 *
 *   qemu-arm -plugin ./libinsn_count.so -d plugin PROGRAM ...
 *   -> "guest instructions: 123456"
 *
 * Debian ships no header for the plugin API, so the few calls used here
 * are declared below as the API (version 1) documents them. Each
 * translated block adds its instruction count when it runs; the add is
 * atomic because guest threads run in parallel. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stddef.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;

enum qemu_plugin_cb_flags {
  QEMU_PLUGIN_CB_NO_REGS,
  QEMU_PLUGIN_CB_R_REGS,
  QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t) (qemu_plugin_id_t id,
    struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t) (unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t) (qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb (qemu_plugin_id_t id,
    qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns (const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_cb (struct qemu_plugin_tb *tb,
    qemu_plugin_vcpu_udata_cb_t cb, enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb (qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
    void *userdata);
void qemu_plugin_outs (const char *string);

__attribute__ ((visibility ("default"))) int qemu_plugin_version = 1;

static uint64_t executed;

static void
block_ran (unsigned int vcpu_index, void *insns)
{
  (void) vcpu_index;
  __atomic_fetch_add (&executed, (uint64_t) (uintptr_t) insns, __ATOMIC_RELAXED);
}

static void
block_translated (qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
  (void) id;
  qemu_plugin_register_vcpu_tb_exec_cb (tb, block_ran, QEMU_PLUGIN_CB_NO_REGS,
      (void *) (uintptr_t) qemu_plugin_tb_n_insns (tb));
}

static void
program_exited (qemu_plugin_id_t id, void *userdata)
{
  char line[64];
  (void) id;
  (void) userdata;
  snprintf (line, sizeof line, "guest instructions: %" PRIu64 "\n",
      __atomic_load_n (&executed, __ATOMIC_RELAXED));
  qemu_plugin_outs (line);
}

__attribute__ ((visibility ("default"))) int
qemu_plugin_install (qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
  (void) info;
  (void) argc;
  (void) argv;
  qemu_plugin_register_vcpu_tb_trans_cb (id, block_translated);
  qemu_plugin_register_atexit_cb (id, program_exited, NULL);
  return 0;
}
