// large_stack.cpp - see large_stack.h.
#include "large_stack.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace plcb {

namespace {

// Lives in run_on_large_stack's frame and is shared with the thread by pointer, which holds only
// because that function joins before it returns.
struct Job {
    const std::function<void()> *work;
    std::exception_ptr failure;
};

void *trampoline(void *arg) {
    Job *job = static_cast<Job *>(arg);
    // An exception that left a thread's start function would end the process, so it is stored here
    // and rethrown by the waiting caller.
    try {
        (*job->work)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void run_on_large_stack(const std::function<void()> &work) {
    Job job{&work, nullptr};
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) throw std::runtime_error(std::string("pthread_attr_init: ") + std::strerror(e));
    int e = pthread_attr_setstacksize(&attr, stage_stack_bytes);
    pthread_t thread;
    // pthread calls return their error number, so e keeps the first failure until the attributes
    // are destroyed on either path.
    if (e == 0) e = pthread_create(&thread, &attr, trampoline, &job);
    pthread_attr_destroy(&attr);
    if (e != 0)
        throw std::runtime_error(std::string("cannot start a thread with a ") + std::to_string(stage_stack_bytes >> 20) +
                                 " MiB stack for the compiler: " + std::strerror(e));
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace plcb
