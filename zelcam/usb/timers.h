// The timer registry behind create_timers/delete_timers, and its test hooks.
//
// A timer's notification value is not the handle but a registry id: each
// expiry looks the id up under the registry lock and enters the callback only
// while the handle is registered, its thread noted as running. delete_timers
// marks the entry closing (no new callback enters), disarms the timers, waits
// until no callback runs (but the caller's own, when it is one), and only
// then deletes the timers (a callback in flight may still arm or stop them)
// and the entry; then the handle may be freed. A late expiry finds no entry, or a closing one, and
// touches nothing.
//
// Sanitizer builds (ThreadSanitizer cannot follow glibc's SIGEV_THREAD
// threads) deliver expiries by a signal to a dispatcher thread of the
// library, which starts one thread per expiry; everything else is the same.
//
// A callback must not release its own handle (directly or through a call
// that ends in delete_timers): it would wait for itself. delete_timers
// detects that case and waits only for the other callbacks, but the callback
// must still not touch the handle after the release returns.
#pragma once

#include <time.h>

#include <cstdint>

#include "core/handle.h"

enum class timer_kind : int { exposure = 0, clear = 1, ramp = 2, power = 3 };

// Test hooks. Arms a timer with nanosecond resolution (start_timer has whole
// seconds only), so tests can drive the callback path quickly.
int start_timer_ns(timer_t timer, long first_ns, long interval_ns);
// Called on the timer thread inside the guarded region, right before the
// callback; null removes it. Lets a test touch the handle exactly where a
// callback would. When it deletes the handle's timers (or a release has
// begun meanwhile) the callback does not run.
using timer_observer = void (*)(camera_handle *h, timer_kind kind);
void set_timer_observer(timer_observer fn);
// Number of handles registered (for the tests).
size_t timer_registry_size();
