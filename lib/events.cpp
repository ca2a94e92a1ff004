// The event hooks of both daemons.
#include "lib/events.h"

#include "lib/message.h"

// Neither hook touches the job record, so null works there; all they do is write a debug line.
void generate_daemon_event(JCR*, const char* event) {
  Dmsg(200, "Daemon event %s: no script engine configured.\n", event);
}

int generate_job_event(JCR*, const char* event) {
  Dmsg(200, "Job event %s: no event handler configured.\n", event);
  return 1;
}
