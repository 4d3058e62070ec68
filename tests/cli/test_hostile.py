"""Hostile input around the job: the live page's network, database URLs and passwords, old databases, links.

The report's own cases (links planted in --out, overlay paths of other machines) are in test_report.py.
"""

from __future__ import annotations

import socket
import sqlite3
from pathlib import Path

import pytest

from clitools import PRODUCT, goods, run_qorva, write_images
from qorva.database import shown
from qorva.live import LiveFeed, LiveServer
from qorva.overlays import prune
from qorva.results import MIGRATIONS, ResultStore


@pytest.fixture
def page():
    """A live page on 127.0.0.1 with short limits: 0.5 s per request, 4 connections at once."""
    server = LiveServer(LiveFeed(product="P1", folder="/d", threshold=1.0), "127.0.0.1", 0, request_s=0.5,
                        max_connections=4).start()
    try:
        yield server.httpd.server_address[1]
    finally:
        server.close()


def _exchange(port: int, request: bytes) -> bytes:
    """Send `request` and read until the server closes the connection (a client that stalls sends no more)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return answer


def _get(path: str, host: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


@pytest.mark.parametrize(
    ("request_of", "answer"),
    [
        pytest.param(lambda port: _get("/status.json", f"127.0.0.1:{port}"), b"HTTP/1.0 200", id="own-address"),
        pytest.param(lambda port: _get("/status.json", f"localhost:{port}"), b"HTTP/1.0 200", id="localhost"),
        pytest.param(lambda port: _get("/status.json", f"{socket.gethostname()}:{port}"), b"HTTP/1.0 200",
                     id="host-name"),
        # F6: a page elsewhere whose DNS name was pointed at this PC (rebinding) reads nothing.
        pytest.param(lambda port: _get("/status.json", f"rebound.example:{port}"), b"HTTP/1.0 421", id="F6-rebound"),
        # F7: a 5,000-digit image number is no image of ours, not a traceback.
        pytest.param(lambda port: _get("/thumb/" + "9" * 5000 + ".jpg", "127.0.0.1"), b"HTTP/1.0 404",
                     id="F7-5000-digits"),
        # F1: a request that never ends is cut when its time is up, holding no thread or descriptor.
        pytest.param(lambda port: b"GET /status.json HTTP/1.1\r\nHo", b"", id="F1-half-sent"),
    ],
)
def test_live_page_answers_hostile_requests_soundly(page, capsys, request_of, answer):
    got = _exchange(page, request_of(page))
    assert got.startswith(answer) if answer else got == b""
    assert "Traceback" not in capsys.readouterr().err


def test_live_page_caps_its_connections_and_serves_again_once_stalled_ones_are_cut(page):
    stalled = [socket.create_connection(("127.0.0.1", page), timeout=5) for _ in range(12)]
    try:
        for s in stalled:
            s.sendall(b"GET / HTTP/1.1\r\n")
        # Beyond the cap each is closed at once; within it, after the request's time: none is held.
        assert all(s.recv(16) == b"" for s in stalled)
    finally:
        for s in stalled:
            s.close()
    assert _exchange(page, _get("/status.json", "127.0.0.1")).startswith(b"HTTP/1.0 200")


@pytest.mark.parametrize(
    ("url", "secret"),
    [
        pytest.param("postgresql://line:s3cret@db/results", "s3cret", id="user-part"),
        pytest.param("postgresql://line@db/results?sslmode=require&password=s3cret", "s3cret", id="parameter"),
        pytest.param("postgresql://line:se#cr?et@db/results", "cr?et", id="hash-and-question-mark"),
        pytest.param("postgresql://line:s3cret@db1:5432,db2:5433/results", "s3cret", id="multi-host"),
        pytest.param("postgres://line:s%40cret@[::1]:5432/results", "cret", id="encoded-ipv6"),
    ],
)
def test_a_database_url_is_shown_in_one_line_without_its_password(url: str, secret: str):
    text = shown(url)
    assert secret not in text and "***" in text and text.count("\n") == 0
    assert text.split("://")[0] == url.split("://")[0] and "results" in text


def test_no_password_in_any_output_or_log_of_watch(home: Path, tmp_path: Path, postgres):
    """F5 through the command line: banner, summary and log file name the database without its password."""
    drop = tmp_path / "drop"
    write_images(drop, goods(1, seed=60), "p")
    url = postgres.new_database().replace("postgres@", "postgres:pa55-word@", 1)  # trust: the password is unused
    log = tmp_path / "watch.log"
    done = run_qorva("watch", "--product", PRODUCT, "--folder", drop, "--ready-policy", "none", "--db", url,
                     "--max-images", "1", "--duration", "20", "--log-file", log, "--quiet", "--home", home)
    assert done.rc == 0, done.err
    assert "postgres:***@" in done.out and "qorva: warning: the password in --db is visible" in done.err
    for text in (done.out, done.err, log.read_text(encoding="utf-8")):
        assert "pa55-word" not in text


@pytest.mark.parametrize(
    ("url_of", "needle"),
    [
        pytest.param(lambda pg: pg.url().replace("postgres@", "qorva_pw:wrong@"), "password authentication failed",
                     id="F9-wrong-password"),
        pytest.param(lambda pg: pg.url("no_such_db"), 'database "no_such_db" does not exist', id="F9-no-database"),
    ],
)
def test_a_server_that_refuses_ends_a_command_at_once_in_one_line(postgres, url_of, needle):
    if not getattr(postgres, "has_qorva_pw", False):
        postgres.password_role("qorva_pw", "right")
        postgres.has_qorva_pw = True
    done = run_qorva("results", "--db", url_of(postgres))
    lines = done.err.strip().splitlines()
    assert done.rc == 1 and lines[-1].startswith("qorva: error: ") and needle in lines[-1], done.err
    assert "out of reach" not in done.err and "wrong" not in done.err  # refused is not waited for


# The schema of the release before stations (version 2): databases on the line look like this.
def _version_2(path: Path) -> None:
    db = sqlite3.connect(str(path))
    db.executescript(MIGRATIONS[0] + MIGRATIONS[1] + """
        INSERT INTO results (recorded_at, run_id, product_id, source_file, verdict)
        VALUES ('2026-01-01T00:00:00.000Z', 'r0', 'P1', 'old.png', 'OK');
        PRAGMA user_version = 2;""")
    db.close()


@pytest.mark.parametrize(
    ("read", "expected"),
    [
        pytest.param(lambda s: [(r.run_id, r.station, r.n) for r in s.runs()], [("r0", None, 1)], id="runs"),
        pytest.param(lambda s: [r.source_file for r in s.query(product_id="P1")], ["old.png"], id="query"),
        pytest.param(lambda s: s.query(station="line1"), [], id="by-station"),
        pytest.param(lambda s: s.runs(station="line1"), [], id="runs-by-station"),
    ],
)
def test_readers_read_a_database_of_the_previous_release_as_it_is(tmp_path: Path, read, expected):
    """F8: `results --runs` and `report` on a database no `watch` has migrated yet."""
    path = tmp_path / "results.db"
    _version_2(path)
    with ResultStore(path, create=False) as store:
        assert read(store) == expected
    db = sqlite3.connect(str(path))
    assert db.execute("PRAGMA user_version").fetchone()[0] == 2  # a reader changes nothing
    db.close()


@pytest.mark.parametrize("linked", ["product-folder", "results-folder"])
def test_pruning_never_deletes_outside_the_home(tmp_path: Path, linked: str):
    """F10: with a link leading the overlay folder elsewhere, day folders there are not the home's."""
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    (elsewhere / "P1" / "2000-01-01").mkdir(parents=True)
    (home / "results").mkdir(parents=True)
    if linked == "product-folder":
        (home / "results" / "overlays").mkdir()
        (home / "results" / "overlays" / "P1").symlink_to(elsewhere / "P1")
    else:
        (home / "results").rmdir()
        (elsewhere / "results" / "overlays").mkdir(parents=True)
        (elsewhere / "results" / "overlays" / "P1").symlink_to(elsewhere / "P1")
        (home / "results").symlink_to(elsewhere / "results")
    assert prune(home, "P1", keep_days=1) == 0
    assert (elsewhere / "P1" / "2000-01-01").is_dir()

