// What starts after each successful sign-in: the host's API when this installation hosts on the
// server backend, and on a paired terminal one cycle at once, then the background loop. Also
// puts the terminal's number blocks in front of the numbering.
#pragma once

namespace tavrin::sync::server {

// Runs on a worker thread; blocks for one cycle on a paired terminal. Never throws.
void boot_sync_services();

// Ends what boot_sync_services started (the background loop and the host's API), joining their
// threads. For the program's shut-down.
void shutdown_sync_services();

// Installs the terminal's reserved-number provider in the numbering (idempotent).
void install_number_blocks();

}  // namespace tavrin::sync::server
