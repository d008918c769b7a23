// Threads, events and the per-thread error code on a POSIX host.
//
// Events are heap records holding a mutex, a condition and a flag. They are never destroyed
// behind a waiter's back by the process's exit path: no static object here has a destructor, so
// a thread still blocked on an event while the process ends stays blocked until it is gone.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/service_control.h"

namespace platform {

namespace {

// Per-thread, like errno: failing calls here set it, and lastError reads it back on the same
// thread.
thread_local uint32_t lastErrorCode = 0;

constexpr uint32_t kEventMagic = 0x45564e54;   // "EVNT"
constexpr uint32_t kThreadMagic = 0x54485244;  // "THRD"

// signalled is read and written only while mutex is held; magic is checked by eventOf before any
// other field is used.
struct EventRecord {
    uint32_t magic;
    bool manualReset;
    bool signalled;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

// Owned jointly by the handle and the running thread: freed by whichever lets go last.
struct ThreadRecord {
    uint32_t magic;
    pthread_t thread;
    ThreadBody body;
    void* argument;
    // Starts at 2, one share for the returned handle and one for runThread.
    std::atomic<int> owners;
};

void releaseThreadRecord(ThreadRecord* record) {
    // fetch_sub returns the previous count, so only the release that takes it from 1 to 0 frees
    // the record, after the other holder has already let go.
    if (record->owners.fetch_sub(1) == 1) {
        record->magic = 0;
        std::free(record);
    }
}

// Shared handle check for the event functions: a null pointer or a wrong magic sets the
// invalid-handle error and returns null, so each caller needs one test.
EventRecord* eventOf(EventHandle handle) {
    auto* event = static_cast<EventRecord*>(handle);
    if (event == nullptr || event->magic != kEventMagic) {
        lastErrorCode = kErrorInvalidHandle;
        return nullptr;
    }
    return event;
}

void* runThread(void* record) {
    auto* thread = static_cast<ThreadRecord*>(record);
    // body and argument are copied out before this thread's share is released, because the record
    // may be freed at that moment if the handle was already closed.
    ThreadBody body = thread->body;
    void* argument = thread->argument;
    releaseThreadRecord(thread);
    body(argument);
    return nullptr;
}

// Source of the ids handed out by createThread, starting at 1 and guarded by threadIdLock because
// several threads may create threads at once.
uint32_t nextThreadId = 1;
pthread_mutex_t threadIdLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

uint32_t lastError() {
    return lastErrorCode;
}

void setLastError(uint32_t code) {
    lastErrorCode = code;
}

ThreadHandle createThread(ThreadBody body, void* argument, uint32_t* threadId) {
    if (body == nullptr) {
        lastErrorCode = kErrorInvalidParameter;
        return nullptr;
    }
    auto* record = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
    if (record == nullptr) {
        lastErrorCode = 8;  // not enough memory
        return nullptr;
    }
    record->magic = kThreadMagic;
    record->body = body;
    record->argument = argument;
    // Set before pthread_create because runThread may release its share before createThread
    // resumes.
    record->owners.store(2);
    if (pthread_create(&record->thread, nullptr, runThread, record) != 0) {
        // The thread never started, so neither share was released and the record is freed
        // directly.
        std::free(record);
        lastErrorCode = kErrorServiceNoThread;
        return nullptr;
    }
    // Detached, so the thread's resources are reclaimed when it ends; the handle offers no way to
    // join it.
    pthread_detach(record->thread);
    if (threadId != nullptr) {
        pthread_mutex_lock(&threadIdLock);
        *threadId = nextThreadId++;
        pthread_mutex_unlock(&threadIdLock);
    }
    return record;
}

// Drops only the handle's share: the thread keeps running, and the record is freed once runThread
// has also released its share.
bool closeThreadHandle(ThreadHandle handle) {
    auto* record = static_cast<ThreadRecord*>(handle);
    if (record == nullptr || record->magic != kThreadMagic) {
        lastErrorCode = kErrorInvalidHandle;
        return false;
    }
    releaseThreadRecord(record);
    return true;
}

EventHandle createEvent(bool manualReset, bool initiallySignalled) {
    auto* event = static_cast<EventRecord*>(std::calloc(1, sizeof(EventRecord)));
    if (event == nullptr) {
        lastErrorCode = 8;
        return nullptr;
    }
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The condition waits on the monotonic clock, matching the CLOCK_MONOTONIC deadline built in
    // waitForEvent, so changes to wall-clock time do not shorten or stretch waits.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (pthread_mutex_init(&event->mutex, nullptr) != 0 ||
        pthread_cond_init(&event->condition, &attributes) != 0) {
        pthread_condattr_destroy(&attributes);
        std::free(event);
        lastErrorCode = 8;
        return nullptr;
    }
    pthread_condattr_destroy(&attributes);
    // magic is written only after both primitives are initialised, so a half-built record never
    // passes eventOf.
    event->magic = kEventMagic;
    event->manualReset = manualReset;
    event->signalled = initiallySignalled;
    return event;
}

bool setEvent(EventHandle handle) {
    EventRecord* event = eventOf(handle);
    if (event == nullptr) return false;
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    // A manual-reset event stays set, so every waiter is woken; an auto-reset event wakes one, and
    // that waiter clears the flag.
    if (event->manualReset)
        pthread_cond_broadcast(&event->condition);
    else
        pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
    return true;
}

bool resetEvent(EventHandle handle) {
    EventRecord* event = eventOf(handle);
    if (event == nullptr) return false;
    pthread_mutex_lock(&event->mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return true;
}

uint32_t waitForEvent(EventHandle handle, uint32_t timeoutMillis) {
    EventRecord* event = eventOf(handle);
    if (event == nullptr) return kWaitFailed;
    timespec deadline{};
    // Example: 2500 ms adds 2 s and 500000000 ns; if the clock's nanoseconds were 700000000, the
    // sum 1200000000 is carried into one more second, leaving 200000000.
    if (timeoutMillis != kInfinite) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMillis / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMillis % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&event->mutex);
    uint32_t result = kWaitObject0;
    // The loop rechecks the flag after every wake, covering spurious wakeups and another waiter
    // taking an auto-reset signal first.
    while (!event->signalled) {
        int failure = timeoutMillis == kInfinite
                          ? pthread_cond_wait(&event->condition, &event->mutex)
                          : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
        if (failure == ETIMEDOUT) {
            result = kWaitTimeout;
            break;
        }
    }
    // Clearing the flag under the lock means each setEvent on an auto-reset event releases exactly
    // one waiter; a timed-out wait leaves the flag unchanged.
    if (result == kWaitObject0 && !event->manualReset) event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

bool closeEvent(EventHandle handle) {
    EventRecord* event = eventOf(handle);
    if (event == nullptr) return false;
    // magic is zeroed before the condition and mutex are destroyed and the memory is released.
    event->magic = 0;
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    std::free(event);
    return true;
}

}  // namespace platform
