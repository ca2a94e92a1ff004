// Console contexts without a console: creation, freeing, control job records and output.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/console/ua.h"
#include "lib/bsock.h"

// Builds and frees console contexts that can work without a socket, makes the control job record
// they may run on, and routes their output. A context borrows its job record and copies the
// catalog handle from it; freeing the context releases its buffers, prompts and socket but leaves
// the record and handle to the caller. With no socket, bsendmsg turns its text into a job message,
// while prtit drops it.
UAContext* new_ua_context(DIR_JCR* jcr) {
  auto* ua = static_cast<UAContext*>(calloc(1, sizeof(UAContext)));
  ua->jcr = jcr;
  ua->db = jcr ? jcr->db : nullptr;
  ua->cmd = get_pool_memory(PM_FNAME);
  ua->args = get_pool_memory(PM_FNAME);
  ua->cmd[0] = '\0';
  ua->args[0] = '\0';
  ua->verbose = true;
  ua->automount = true;
  return ua;
}

void free_ua_context(UAContext* ua) {
  if (!ua) return;
  if (ua->cmd) free_pool_memory(ua->cmd);
  if (ua->args) free_pool_memory(ua->args);
  if (ua->prompts) {
    for (int i = 0; i < ua->num_prompts; i++) free(ua->prompts[i]);
    free(ua->prompts);
  }
  if (ua->sock) {
    bnet_close(ua->sock);
    ua->sock = nullptr;
  }
  free(ua);
}

DIR_JCR* new_control_jcr(const char* base_name, int job_type) {
  DIR_JCR* jcr = new_dir_jcr();
  JOB* job;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    job = reinterpret_cast<JOB*>(GetNextRes(DIR_RES_JOB, nullptr));
  }
  // Comes before the assignments below, so that level, type and status end up as set here whatever
  // the Job resource supplies.
  if (job) set_jcr_defaults(jcr, job);
  jcr->sd_auth_key = bstrdup(kPlaceholderAuthKey);
  create_control_job_name(jcr, base_name);
  jcr->sched_time = jcr->start_time;
  jcr->JobLevel = LEVEL_NONE;
  jcr->JobType = job_type;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  jcr->JobId = 0;
  return jcr;
}

void bsendmsg(UAContext* ua, const char* fmt, ...) {
  BSOCK* bs = ua ? ua->sock : nullptr;
  POOLMEM* local = nullptr;
  // Bound to the socket's own buffer when there is one, so a reallocation below also updates
  // bs->msg.
  POOLMEM*& buf = bs ? bs->msg : local;
  if (!buf) buf = get_pool_memory(PM_EMSG);
  for (;;) {
    int maxlen = sizeof_pool_memory(buf) - 1;
    va_list ap;
    // Restarted on each pass, because vsnprintf uses up the argument list.
    va_start(ap, fmt);
    int len = vsnprintf(buf, (size_t)maxlen, fmt, ap);
    va_end(ap);
    if (len >= 0 && len < maxlen - 1) {
      if (bs) {
        bs->msglen = len;
        bnet_send(bs);
      } else {
        Jmsg(ua ? ua->jcr : nullptr, MSG_INFO, 0, "%s", buf);
      }
      break;
    }
    // With maxlen 256 and len 300 the request is 684 bytes, enough for the next pass.
    buf = realloc_pool_memory(buf, maxlen + maxlen / 2 + (len > 0 ? len : 0));
  }
  if (local) free_pool_memory(local);
}

void prtit(void* ctx, const char* text) {
  auto* ua = static_cast<UAContext*>(ctx);
  if (ua && ua->sock) bnet_fsend(ua->sock, "%s", text);
}

bool show_daemon_reply(UAContext* ua, const char* msg) {
  const char* text = job_message_text(msg);
  bsendmsg(ua, "%s", text ? text : msg);
  return text != nullptr;
}
