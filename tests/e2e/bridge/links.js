// The page bridge's sockets of the running program, found with `ss`, and
// what a test does to them from outside: shut the program's end down, as a
// failure would, or write on a web process's end, as code that took the
// process over could. Both work on a duplicate of the descriptor
// (pidfd_getfd, which needs the rights of a tracer; the tests run as the
// program's own user).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const DUPLICATE = `
import ctypes, os, socket, sys
pid, fd = int(sys.argv[1]), int(sys.argv[2])
pidfd = os.pidfd_open(pid)
libc = ctypes.CDLL(None, use_errno=True)
copy = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
if copy < 0:
    raise OSError(ctypes.get_errno(), 'pidfd_getfd')
`;

/** Stream sockets of this machine by inode: their peer's inode and their holders. */
function streamSockets() {
  const sockets = new Map();
  for (const line of execFileSync('ss', ['-xpn'], { encoding: 'utf8' }).split('\n')) {
    const found = /^u_str\s+\S+\s+\d+\s+\d+\s+\S+\s+(\d+)\s+\S+\s+(\d+)\s+users:\((.*)\)/.exec(line);
    if (found) sockets.set(found[1], { peer: found[2], users: found[3] });
  }
  return sockets;
}

/** Descriptors `owner` holds of stream sockets whose other end a process of `peer` holds. */
function linkEnds(owner, peer) {
  const sockets = streamSockets();
  const descriptors = [];
  for (const { peer: other, users } of sockets.values()) {
    const own = new RegExp(`^\\(${owner},fd=(\\d+)\\)$`).exec(users);
    if (own && sockets.get(other)?.users.includes(peer)) descriptors.push(Number(own[1]));
  }
  return descriptors;
}

/** The program's descriptors of its links, one per web process. */
export function bridgeDescriptors(program) {
  return linkEnds(`"cadra",pid=${program}`, '"WebKitWebProces"');
}

/** A web process's descriptor of its link. */
export function webProcessLinkDescriptor(webProcess, program) {
  const descriptors = linkEnds(`"WebKitWebProces",pid=${webProcess}`, `"cadra",pid=${program},`);
  assert.equal(descriptors.length, 1, `one link in web process ${webProcess}`);
  return descriptors[0];
}

/** Shuts both directions of another process's socket down. */
export function shutDown(pid, descriptor) {
  execFileSync('python3', ['-c', `${DUPLICATE}socket.socket(fileno=copy).shutdown(socket.SHUT_RDWR)`, String(pid), String(descriptor)]);
}

/** Writes `bytes` on another process's descriptor. */
export function writeOn(pid, descriptor, bytes) {
  execFileSync('python3', ['-c', `${DUPLICATE}os.write(copy, bytes.fromhex(sys.argv[3]))`, String(pid), String(descriptor), bytes.toString('hex')]);
}
