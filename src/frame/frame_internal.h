// SPDX-License-Identifier: MIT
// The mutex handle's cell, shared with the containers that lock it on their
// hot paths without a call through the handle functions.
#pragma once

#include <pthread.h>

struct kz_mutex_cell {
  pthread_mutex_t* mutex;
};
