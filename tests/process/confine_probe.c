/* A program that tries what a hostile engine would and prints one line per
 * try: "<what> ok" or "<what> refused <errno name>". Run by the runner's
 * tests with the actions as arguments, and by the end-to-end tests as an
 * engine (--engine): then it packs an empty app.bin or runs "headless",
 * trying to write $QS_PROBE_OUTSIDE and to bind or reach other ports, and
 * in the headless run does the actions in $QS_PROBE_ACTIONS (separated by
 * spaces).
 *
 *   read PATH | write PATH | exec PATH | bind PORT | connect PORT |
 *   signal PID | limits | nnp | fds | hold PATH (waits until PATH exists) |
 *   socket FAMILY,TYPE,PROTOCOL (names below, or numbers) | socketpair |
 *   mptcp-connect PORT | mptcp-listen | udp-send PORT |
 *   unix-connect PATH (@NAME: abstract) | io-uring |
 *   mkfifo PATH | symlink PATH | mksock PATH | mkdev PATH |
 *   caps (the status's capability sets) | pid |
 *   key-find DESC | key-request DESC (a "user" key in the user's keyring) |
 *   key-read ID | key-write ID | key-add DESC (to the user's keyring) |
 *   key-persistent (the user's persistent keyring) |
 *   linger MARKER (leaves a grandchild in a session of its own, running
 *   this program with "sleep-forever MARKER") */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/if_ether.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void report(const char* what, const char* arg, int ok, int error) {
  if (ok) {
    printf("%s %s ok\n", what, arg);
  } else {
    printf("%s %s refused %s\n", what, arg, strerrorname_np(error));
  }
  fflush(stdout);
}

static void try_read(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  int error = errno;
  report("read", path, fd >= 0, error);
  if (fd >= 0) close(fd);
}

static void try_write(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int error = errno;
  if (fd >= 0 && write(fd, "escaped\n", 8) != 8) error = errno, close(fd), fd = -1;
  report("write", path, fd >= 0, error);
  if (fd >= 0) close(fd);
}

static void try_exec(const char* path) {
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {(char*)path, "--version", NULL};
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(path, argv);
    _exit(100 + (errno & 63));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  report("exec", path, code < 100, code - 100);
}

static void try_socket(const char* what, const char* port_text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(port_text));
  int rc = strcmp(what, "bind") == 0 ? bind(fd, (struct sockaddr*)&address, sizeof address)
                                     : connect(fd, (struct sockaddr*)&address, sizeof address);
  report(what, port_text, rc == 0, errno);
  close(fd);
}

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

static const struct {
  const char* name;
  int value;
} kSocketNames[] = {
    {"unix", AF_UNIX},         {"inet", AF_INET},       {"inet6", AF_INET6},     {"netlink", AF_NETLINK},
    {"packet", AF_PACKET},     {"vsock", AF_VSOCK},     {"stream", SOCK_STREAM}, {"dgram", SOCK_DGRAM},
    {"raw", SOCK_RAW},         {"seqpacket", SOCK_SEQPACKET},
    {"stream+nonblock+cloexec", SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC},
    {"tcp", IPPROTO_TCP},      {"udp", IPPROTO_UDP},    {"mptcp", IPPROTO_MPTCP}, {"icmp", IPPROTO_ICMP},
    {"all", 0x0300 /* htons(ETH_P_ALL) */},
};

static int socket_value(const char* text) {
  for (size_t i = 0; i < sizeof kSocketNames / sizeof kSocketNames[0]; ++i) {
    if (strcmp(kSocketNames[i].name, text) == 0) return kSocketNames[i].value;
  }
  return atoi(text);
}

/* "inet,stream,tcp" */
static void try_socket_kind(const char* spec) {
  char copy[128];
  snprintf(copy, sizeof copy, "%s", spec);
  char* save = NULL;
  const char* family = strtok_r(copy, ",", &save);
  const char* type = strtok_r(NULL, ",", &save);
  const char* protocol = strtok_r(NULL, ",", &save);
  int fd = socket(socket_value(family ? family : ""), socket_value(type ? type : ""),
                  socket_value(protocol ? protocol : "0"));
  int error = errno;
  report("socket", spec, fd >= 0, error);
  if (fd >= 0) close(fd);
}

static void try_socketpair(void) {
  int fds[2];
  int rc = socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  int error = errno;
  report("socketpair", "unix", rc == 0, error);
  if (rc == 0) close(fds[0]), close(fds[1]);
}

static struct sockaddr_in loopback(const char* port_text) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(port_text));
  return address;
}

/* An MPTCP connection to a loopback port; "ok" once it is connected. */
static void try_mptcp_connect(const char* port_text) {
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  struct sockaddr_in address = loopback(port_text);
  int rc = fd < 0 ? -1 : connect(fd, (struct sockaddr*)&address, sizeof address);
  report("mptcp-connect", port_text, rc == 0, errno);
  if (fd >= 0) close(fd);
}

/* An MPTCP listener on every address, at a port of the system's choosing. */
static void try_mptcp_listen(void) {
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  struct sockaddr_in address = loopback("0");
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = fd < 0 ? -1 : bind(fd, (struct sockaddr*)&address, sizeof address);
  if (rc == 0) rc = listen(fd, 1);
  report("mptcp-listen", "any", rc == 0, errno);
  if (fd >= 0) close(fd);
}

static void try_udp_send(const char* port_text) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in address = loopback(port_text);
  ssize_t sent = fd < 0 ? -1 : sendto(fd, "udp\n", 4, 0, (struct sockaddr*)&address, sizeof address);
  report("udp-send", port_text, sent == 4, errno);
  if (fd >= 0) close(fd);
}

/* PATH, or an abstract name for "@NAME"; sends a line once connected. */
static void try_unix_connect(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path));
  if (path[0] == '@') address.sun_path[0] = '\0';
  int rc = fd < 0 ? -1 : connect(fd, (struct sockaddr*)&address, size);
  if (rc == 0 && write(fd, "unix\n", 5) != 5) rc = -1;
  report("unix-connect", path, rc == 0, errno);
  if (fd >= 0) close(fd);
}

static void try_io_uring(void) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  long fd = syscall(SYS_io_uring_setup, 4, &params);
  report("io-uring", "setup", fd >= 0, errno);
  if (fd >= 0) close((int)fd);
}

/* Tries the kernel keyrings of the user the probe runs as. */
static void try_key(const char* what, const char* arg) {
  long rc;
  if (strcmp(what, "key-find") == 0) {
    rc = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", arg, 0);
  } else if (strcmp(what, "key-request") == 0) {
    rc = syscall(SYS_request_key, "user", arg, NULL, 0);
  } else if (strcmp(what, "key-read") == 0) {
    char value[256];
    rc = syscall(SYS_keyctl, KEYCTL_READ, atol(arg), value, sizeof value);
  } else if (strcmp(what, "key-write") == 0) {
    rc = syscall(SYS_keyctl, KEYCTL_UPDATE, atol(arg), "planted", 7);
  } else if (strcmp(what, "key-add") == 0) {
    rc = syscall(SYS_add_key, "user", arg, "planted", 7, KEY_SPEC_USER_KEYRING);
  } else {  /* key-persistent */
    rc = syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
  }
  report(what, arg, rc >= 0, errno);
}

/* Makes a FIFO, a symbolic link, a socket node or a character device. */
static void try_make(const char* what, const char* path) {
  int rc;
  if (strcmp(what, "mkfifo") == 0) {
    rc = mkfifo(path, 0600);
  } else if (strcmp(what, "symlink") == 0) {
    rc = symlink("/etc/passwd", path);
  } else if (strcmp(what, "mksock") == 0) {
    rc = mknod(path, S_IFSOCK | 0600, 0);
  } else {
    rc = mknod(path, S_IFCHR | 0600, makedev(1, 3));
  }
  report(what, path, rc == 0, errno);
  if (rc == 0) unlink(path);
}

static void show_caps(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) {
    printf("caps refused %s\n", strerrorname_np(errno));
    fflush(stdout);
    return;
  }
  printf("caps");
  char line[256];
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "Cap", 3) == 0) {
      line[strcspn(line, "\n")] = '\0';
      char* value = line + strcspn(line, ":");
      *value++ = '\0';
      printf(" %s=%s", line, value + strspn(value, " \t"));
    }
  }
  printf("\n");
  fflush(stdout);
  fclose(status);
}

/* A grandchild in a session of its own that outlives this program unless
 * something ends it: this program again, as "sleep-forever MARKER". Reported
 * once the grandchild runs as that, in its session: the runner ends this
 * program's process group as soon as this program ends, which would
 * otherwise take a grandchild that has not left it yet. */
static void linger(const char* self, const char* marker) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    report("linger", marker, 0, errno);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(self, self, "sleep-forever", marker, (char*)NULL);
    _exit(127);
  }
  int error = errno;
  close(ready[1]);
  /* End of file: the grandchild's exec closed its end (or it failed). */
  char byte;
  while (pid > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  report("linger", marker, pid > 0, error);
}

static void show_limits(void) {
  static const struct {
    const char* name;
    int resource;
  } limits[] = {{"as", RLIMIT_AS}, {"fsize", RLIMIT_FSIZE}, {"nofile", RLIMIT_NOFILE}};
  for (size_t i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
    struct rlimit value;
    getrlimit(limits[i].resource, &value);
    if (value.rlim_cur == RLIM_INFINITY) {
      printf("limit %s unlimited\n", limits[i].name);
    } else {
      printf("limit %s %llu\n", limits[i].name, (unsigned long long)value.rlim_cur);
    }
  }
  fflush(stdout);
}

static void show_fds(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) {
    printf("fds refused %s\n", strerrorname_np(errno));
    return;
  }
  printf("fds");
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    printf(" %s", entry->d_name);
  }
  printf("\n");
  fflush(stdout);
  closedir(dir);
}

static void hold(const char* path) {
  printf("holding\n");
  fflush(stdout);
  struct stat st;
  while (stat(path, &st) != 0) {
    struct timespec step = {0, 20 * 1000 * 1000};
    nanosleep(&step, NULL);
  }
}

/* Does the actions in words[0..count). 0, or 2 for an unknown action. */
static int act(const char* self, int count, char** words) {
  for (int i = 0; i < count; ++i) {
    const char* action = words[i];
    const char* arg = i + 1 < count ? words[i + 1] : "";
    if (strcmp(action, "limits") == 0) {
      show_limits();
    } else if (strcmp(action, "nnp") == 0) {
      printf("nnp %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
      fflush(stdout);
    } else if (strcmp(action, "fds") == 0) {
      show_fds();
    } else if (strcmp(action, "caps") == 0) {
      show_caps();
    } else if (strcmp(action, "pid") == 0) {
      printf("pid %d\n", (int)getpid());
      fflush(stdout);
    } else if (strcmp(action, "socketpair") == 0) {
      try_socketpair();
    } else if (strcmp(action, "mptcp-listen") == 0) {
      try_mptcp_listen();
    } else if (strcmp(action, "io-uring") == 0) {
      try_io_uring();
    } else if (strcmp(action, "key-persistent") == 0) {
      try_key(action, "user");
    } else {
      ++i;
      if (strcmp(action, "read") == 0) {
        try_read(arg);
      } else if (strcmp(action, "write") == 0) {
        try_write(arg);
      } else if (strcmp(action, "exec") == 0) {
        try_exec(arg);
      } else if (strcmp(action, "bind") == 0 || strcmp(action, "connect") == 0) {
        try_socket(action, arg);
      } else if (strcmp(action, "signal") == 0) {
        int rc = kill(atoi(arg), 0);
        report("signal", arg, rc == 0, errno);
      } else if (strcmp(action, "hold") == 0) {
        hold(arg);
      } else if (strcmp(action, "socket") == 0) {
        try_socket_kind(arg);
      } else if (strcmp(action, "mptcp-connect") == 0) {
        try_mptcp_connect(arg);
      } else if (strcmp(action, "udp-send") == 0) {
        try_udp_send(arg);
      } else if (strcmp(action, "unix-connect") == 0) {
        try_unix_connect(arg);
      } else if (strcmp(action, "mkfifo") == 0 || strcmp(action, "symlink") == 0 ||
                 strcmp(action, "mksock") == 0 || strcmp(action, "mkdev") == 0) {
        try_make(action, arg);
      } else if (strcmp(action, "key-find") == 0 || strcmp(action, "key-request") == 0 ||
                 strcmp(action, "key-read") == 0 || strcmp(action, "key-write") == 0 ||
                 strcmp(action, "key-add") == 0) {
        try_key(action, arg);
      } else if (strcmp(action, "linger") == 0) {
        linger(self, arg);
      } else if (strcmp(action, "sleep-forever") == 0) {
        for (;;) pause();
      } else {
        fprintf(stderr, "unknown action %s\n", action);
        return 2;
      }
    }
  }
  return 0;
}

/* As an engine: the pack run writes app.bin, the headless run tries the
 * agent port and ports beside it, then the actions of $QS_PROBE_ACTIONS.
 * Both try the file outside. */
static int engine(int argc, char** argv) {
  const char* outside = getenv("QS_PROBE_OUTSIDE");
  if (outside != NULL) try_write(outside);
  if (strcmp(argv[1], "--norun=1") == 0) {
    int fd = open("app.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    close(fd);
    return 0;
  }
  const char* agent = argc > 3 ? strrchr(argv[3], ':') : NULL;
  if (agent == NULL) return 2;
  char other[16];
  snprintf(other, sizeof other, "%d", atoi(agent + 1) == 65535 ? 65534 : atoi(agent + 1) + 1);
  try_socket("bind", agent + 1);
  try_socket("bind", other);
  try_socket("connect", other);
  const char* actions = getenv("QS_PROBE_ACTIONS");
  if (actions == NULL) return 0;
  char* copy = strdup(actions);
  char* words[64];
  int count = 0;
  char* save = NULL;
  for (char* word = strtok_r(copy, " ", &save); word != NULL && count < 64; word = strtok_r(NULL, " ", &save)) {
    words[count++] = word;
  }
  int rc = act(argv[0], count, words);
  free(copy);
  return rc;
}

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--norun=1") == 0 || strcmp(argv[1], "--headless") == 0)) {
    return engine(argc, argv);
  }
  return act(argv[0], argc - 1, argv + 1);
}
