/*
 * Runs generate_context on a new pthread whose stack size is kConfigThreadStack, and waits for it
 * to finish. A Job on the caller's stack carries the asset table in and the built context out.
 */
#include "app/config_thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "util/fatal.h"

namespace cadra::app {
namespace {

struct Job {
  const AssetTable* assets;
  std::unique_ptr<GeneratedContext> context;
};

void* run_job(void* data) {
  pthread_setname_np(pthread_self(), "generate-ctx");
  auto* job = static_cast<Job*>(data);
  job->context = std::make_unique<GeneratedContext>(generate_context(*job->assets));
  return nullptr;
}

}  // namespace

std::unique_ptr<GeneratedContext> build_context_on_config_thread(const AssetTable& assets) {
  Job job{&assets, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  // If setting the stack size fails, the thread is not created, so that error number reaches the
  // fatal message.
  if (status == 0) status = pthread_create(&thread, &attributes, run_job, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(status));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace cadra::app
