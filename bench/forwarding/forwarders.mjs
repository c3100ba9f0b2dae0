// The roads the forwarding benchmark compares the program's with: socat as a
// plain TCP forwarder, and `ssh -L` through a private sshd on loopback with a
// temporary host key and an authorized key made for this run. Each answers
// the local port it listens on and a stop function, or a line that says why
// it is skipped.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';

const SSHD = '/usr/sbin/sshd';
const START_TIMEOUT_MS = 15000;

/** A port that was free a moment ago. */
export function freePort() {
  return new Promise((ok, fail) => {
    const server = net.createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

function onPath(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** Waits until something accepts on 127.0.0.1:port, or the child has ended, or the time is up. */
async function untilListening(port, child, what) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${what} ended at start:\n${child.output}`);
    const up = await new Promise((ok) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => (socket.destroy(), ok(true)));
      socket.once('error', () => ok(false));
    });
    if (up) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`${what} did not listen on ${port} within ${START_TIMEOUT_MS} ms:\n${child.output}`);
}

function startChild(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.ended = new Promise((ok) => child.once('exit', ok));
  return child;
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await child.ended;
}

/**
 * socat forwarding a local port to the target.
 * @returns {Promise<{port: number, stop: () => Promise<void>} | {skipped: string}>}
 */
export async function startSocat(targetHost, targetPort) {
  if (!onPath('socat')) return { skipped: 'socat is not installed (apt-get install socat)' };
  const port = await freePort();
  const child = startChild('socat', [`TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork`, `TCP:${targetHost}:${targetPort}`]);
  try {
    await untilListening(port, child, 'socat');
  } catch (error) {
    await stopChild(child);
    throw error;
  }
  return { port, stop: () => stopChild(child) };
}

/**
 * `ssh -L` from a local port to the target, through an sshd of this run.
 * @returns {Promise<{port: number, stop: () => Promise<void>} | {skipped: string}>}
 */
export async function startSshTunnel(targetHost, targetPort) {
  if (!existsSync(SSHD) || !onPath('ssh') || !onPath('ssh-keygen')) {
    return { skipped: 'sshd is not installed (apt-get install openssh-server)' };
  }
  const folder = mkdtempSync(join(tmpdir(), 'cadra-bench-ssh-'));
  const hostKey = join(folder, 'host_key');
  const userKey = join(folder, 'user_key');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', userKey]);
  writeFileSync(join(folder, 'authorized_keys'), execFileSync('cat', [`${userKey}.pub`]));
  const sshPort = await freePort();
  writeFileSync(
    join(folder, 'sshd_config'),
    [
      `Port ${sshPort}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${hostKey}`,
      `AuthorizedKeysFile ${join(folder, 'authorized_keys')}`,
      'PidFile none',
      'StrictModes no',
      'UsePAM no',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin prohibit-password',
      'AllowTcpForwarding yes',
      '',
    ].join('\n'),
  );
  // sshd started by root wants its privilege separation folder.
  if (process.getuid() === 0) mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    const sshd = startChild(SSHD, ['-D', '-e', '-f', join(folder, 'sshd_config')]);
    children.push(sshd);
    await untilListening(sshPort, sshd, 'sshd');
    const port = await freePort();
    const ssh = startChild('ssh', [
      '-N',
      '-i', userKey,
      '-p', String(sshPort),
      '-o', 'BatchMode=yes',
      '-o', 'StrictHostKeyChecking=no',
      '-o', 'UserKnownHostsFile=/dev/null',
      '-o', 'ExitOnForwardFailure=yes',
      '-o', 'LogLevel=ERROR',
      '-L', `127.0.0.1:${port}:${targetHost}:${targetPort}`,
      `${userInfo().username}@127.0.0.1`,
    ]);
    children.push(ssh);
    await untilListening(port, ssh, 'ssh -L');
    return { port, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
