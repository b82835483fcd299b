/* A program that tries what a hostile engine would and prints one line per
 * try: "<what> ok" or "<what> refused <errno name>". Run by the runner's
 * tests with the actions as arguments, and by the end-to-end tests as an
 * engine (--engine): then it packs an empty app.bin or runs "headless",
 * trying to write $QS_PROBE_OUTSIDE and to bind or reach other ports.
 *
 *   read PATH | write PATH | exec PATH | bind PORT | connect PORT |
 *   signal PID | limits | nnp | fds | hold PATH (waits until PATH exists) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

/* As an engine: the pack run writes app.bin, the headless run tries the
 * agent port and ports beside it. Both try the file outside. */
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
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--norun=1") == 0 || strcmp(argv[1], "--headless") == 0)) {
    return engine(argc, argv);
  }
  for (int i = 1; i < argc; ++i) {
    const char* action = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (strcmp(action, "limits") == 0) {
      show_limits();
    } else if (strcmp(action, "nnp") == 0) {
      printf("nnp %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
      fflush(stdout);
    } else if (strcmp(action, "fds") == 0) {
      show_fds();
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
      } else {
        fprintf(stderr, "unknown action %s\n", action);
        return 2;
      }
    }
  }
  return 0;
}
