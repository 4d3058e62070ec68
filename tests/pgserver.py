"""A throw-away PostgreSQL server for the tests, from the Debian package's binaries.

initdb into a temporary folder, a free port on 127.0.0.1, the unix socket in the same folder. initdb and
the server refuse to run as root, so under root they run as the `postgres` user the package creates (else
`nobody`), in a folder that user owns. `missing()` says why no server can be started here.
"""

from __future__ import annotations

import contextlib
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
from pathlib import Path


def _bin(name: str) -> str | None:
    # Debian keeps the server's programs off the PATH, one folder per major version; the newest wins.
    found = sorted(Path("/usr/lib/postgresql").glob(f"*/bin/{name}"), key=lambda p: int(p.parts[4]))
    return str(found[-1]) if found else shutil.which(name)


def _user() -> str | None:
    """The unprivileged user to run the server as, or None to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        with contextlib.suppress(KeyError):
            pwd.getpwnam(name)
            return name
    return None


def missing() -> str | None:
    """Why no server can be started here, or None when one can."""
    try:
        import psycopg  # noqa: F401
    except ImportError:
        return "psycopg is not installed (pip install 'psycopg[binary]')"
    if _bin("initdb") is None or _bin("pg_ctl") is None:
        return "PostgreSQL is not installed (apt-get install postgresql)"
    if os.geteuid() == 0 and (_user() is None or shutil.which("runuser") is None):
        return "running as root without a postgres or nobody user and runuser to start the server as"
    return None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server: `start()`, `url(db)`, `new_database()`, `password_role()`, `stop()`."""

    def __init__(self) -> None:
        self.user = _user()
        self.root = Path(tempfile.mkdtemp(prefix="qorva-pg-"))
        self.port = _free_port()
        if self.user is not None:
            info = pwd.getpwnam(self.user)
            os.chown(self.root, info.pw_uid, info.pw_gid)
        self.data = self.root / "data"

    def _run(self, *cmd: str) -> None:
        prefix = ["runuser", "-u", self.user, "--"] if self.user is not None else []
        done = subprocess.run([*prefix, *cmd], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            msg = f"{' '.join(cmd)} failed: {done.stderr.strip() or done.stdout.strip()}"
            raise RuntimeError(msg)

    def start(self) -> Server:
        if not self.data.exists():
            self._run(_bin("initdb"), "-D", str(self.data), "-U", "postgres", "--auth=trust", "-E", "UTF8",
                      "--no-locale", "-N")
        options = f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1 -c fsync=off"
        self._run(_bin("pg_ctl"), "-D", str(self.data), "-l", str(self.root / "log"), "-o", options, "-w", "start")
        return self

    def stop(self, mode: str = "fast") -> None:
        self._run(_bin("pg_ctl"), "-D", str(self.data), "-m", mode, "-w", "stop")

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def new_database(self) -> str:
        """The URL of a new empty database on the server."""
        import psycopg

        name = "t_" + uuid.uuid4().hex[:12]
        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def password_role(self, name: str, password: str) -> None:
        """A login role that must give `password` over TCP (every other role keeps trust)."""
        import psycopg

        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f"CREATE ROLE {name} LOGIN PASSWORD '{password}'")
        hba = self.data / "pg_hba.conf"
        text = f"host all {name} 127.0.0.1/32 scram-sha-256\n" + hba.read_text(encoding="utf-8")
        prefix = ["runuser", "-u", self.user, "--"] if self.user is not None else []
        subprocess.run([*prefix, "sh", "-c", f"cat > {hba}"], input=text, text=True, check=True, timeout=30)
        self._run(_bin("pg_ctl"), "-D", str(self.data), "reload")
        # The server reads the file again a moment after the signal: wait until the role is asked for its password.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                psycopg.connect(f"postgresql://{name}:not-{password}@127.0.0.1:{self.port}/postgres").close()
            except psycopg.OperationalError:
                return
            time.sleep(0.05)

    def close(self) -> None:
        with contextlib.suppress(RuntimeError):
            self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
