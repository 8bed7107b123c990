/* exifmux: ImageUniqueID values that no two frames share. */
#pragma once

/* The next ID: 32 lowercase hexadecimal digits and a NUL. The first 16
 * are drawn from the kernel's random source once per process (again in a
 * forked child), the last 16 count the process's IDs from 0: two frames
 * of one process differ in the count, two processes in the random half. */
void exif_mux_next_image_unique_id (char (&out)[33]);

/* Registers, once, what keeps a fork () safe: it waits for a draw under
 * way, and the child draws its own half. Called at plugin load. */
void exif_mux_image_unique_id_register_fork_handlers ();
