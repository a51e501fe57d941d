// The floor of the delivery benchmark: the least a server can do to reach every member, on the
// same processors and with the same clients. It speaks just enough of "/stream" for the bench's
// WebSocket members (the upgrade, Engine.IO's open packet, the namespace's connect answer) and
// answers every HTTP request on its second port by writing one prebuilt event frame to every
// member (one write a member, the members split over the writer threads, two like the server's
// two I/O threads unless the first argument says how many), then 201. The request's body gives
// the event packet's length ({"bytes":N}). No database, no rights, no JSON: only the writes the
// kernel has to carry.
//   floor [writers]   (default 2; prints "listening <member-port> <http-port>")
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_FDS 65536
#define MAX_WRITERS 8

enum { NEW, OPENED, MEMBER, HTTP };
static unsigned char state[MAX_FDS];
static int members[MAX_FDS];
static int member_count;
static char frame[1 << 17];
static size_t frame_len;
static int writers = 2;
static int wake_fd[MAX_WRITERS];
static atomic_int pending;
static int done_fd;

static int listener(unsigned short* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4096) != 0) exit(1);
  socklen_t n = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &n);
  *port = ntohs(a.sin_port);
  return fd;
}

static void send_text(int fd, const char* text) {
  size_t n = strlen(text);
  unsigned char head[4] = {0x81, (unsigned char)n};
  char out[512];
  memcpy(out, head, 2);
  memcpy(out + 2, text, n);
  if (write(fd, out, n + 2) < 0) perror("write");
}

static void build_frame(size_t bytes) {
  static const char start[] = "42/stream,[\"message:created\",{\"content\":\"";
  static const char end[] = "\"}]";
  size_t fixed = sizeof start - 1 + sizeof end - 1;
  if (bytes < fixed) bytes = fixed;
  if (bytes > sizeof frame - 16) bytes = sizeof frame - 16;
  size_t h = 0;
  frame[h++] = (char)0x81;
  if (bytes < 126) {
    frame[h++] = (char)bytes;
  } else {
    frame[h++] = 126;
    frame[h++] = (char)(bytes >> 8);
    frame[h++] = (char)(bytes & 255);
  }
  memcpy(frame + h, start, sizeof start - 1);
  memset(frame + h + sizeof start - 1, 'x', bytes - fixed);
  memcpy(frame + h + bytes - (sizeof end - 1), end, sizeof end - 1);
  frame_len = h + bytes;
}

static void* writer(void* arg) {
  int k = (int)(long)arg;
  for (;;) {
    uint64_t v;
    if (read(wake_fd[k], &v, sizeof v) != sizeof v) continue;
    for (int i = k; i < member_count; i += writers)
      if (write(members[i], frame, frame_len) < 0 && errno != EAGAIN) perror("member write");
    if (atomic_fetch_sub(&pending, 1) == 1) {
      uint64_t one = 1;
      if (write(done_fd, &one, sizeof one) < 0) perror("done");
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1) writers = atoi(argv[1]);
  if (writers < 1 || writers > MAX_WRITERS) return 2;
  unsigned short member_port, http_port;
  int lm = listener(&member_port), lh = listener(&http_port);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN};
  ev.data.fd = lm;
  epoll_ctl(ep, EPOLL_CTL_ADD, lm, &ev);
  ev.data.fd = lh;
  epoll_ctl(ep, EPOLL_CTL_ADD, lh, &ev);
  done_fd = eventfd(0, 0);
  pthread_t t;
  for (int k = 0; k < writers; k++) {
    wake_fd[k] = eventfd(0, 0);
    pthread_create(&t, NULL, writer, (void*)(long)k);
  }
  printf("listening %u %u\n", member_port, http_port);
  fflush(stdout);
  static char buf[1 << 16];
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int e = 0; e < n; e++) {
      int fd = events[e].data.fd;
      if (fd == lm || fd == lh) {
        int c;
        while ((c = accept4(fd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= MAX_FDS) {
            close(c);
            continue;
          }
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          state[c] = fd == lm ? NEW : HTTP;
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf - 1);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
        close(fd);
        continue;
      }
      buf[got] = 0;
      if (state[fd] == NEW) {
        // The upgrade (the bench's members check only the status), then Engine.IO's open packet.
        const char* answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        if (write(fd, answer, strlen(answer)) < 0) perror("upgrade");
        send_text(
            fd,
            "0{\"sid\":\"floor\",\"upgrades\":[],\"pingInterval\":25000,\"pingTimeout\":20000,\"maxPayload\":100000}");
        state[fd] = OPENED;
      } else if (state[fd] == OPENED) {
        // The namespace's connect: answered, and the socket is a member from now on.
        send_text(fd, "40/stream,{\"sid\":\"floor\"}");
        state[fd] = MEMBER;
        members[member_count++] = fd;
      } else if (state[fd] == HTTP) {
        // One request a read (the bench sends one at a time and waits for its answer).
        const char* b = strstr(buf, "\"bytes\":");
        build_frame(b ? strtoul(b + 8, NULL, 10) : 100);
        atomic_store(&pending, writers);
        uint64_t one = 1;
        for (int k = 0; k < writers; k++)
          if (write(wake_fd[k], &one, sizeof one) < 0) perror("wake");
        uint64_t v;
        if (read(done_fd, &v, sizeof v) < 0) perror("wait");
        const char* answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        if (write(fd, answer, strlen(answer)) < 0) perror("answer");
      }
    }
  }
}
