"""The program's fixed texts, built once here so the tests compare whole outputs byte for byte."""

import platform
from dataclasses import dataclass

# The banner names the system and processor the program was built for; the tests run it on the
# machine it was built for, so they are this machine's, in the banner's short lower-case names.
_OS = {"Linux": "linux", "Darwin": "darwin"}
_ARCH = {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64", "i686": "386", "armv7l": "arm"}
PLATFORM = (f"{_OS.get(platform.system(), platform.system().lower())}/"
            f"{_ARCH.get(platform.machine(), platform.machine())}")

RULE56 = "=" * 56
BANNER = (
    f"{RULE56}\n"
    "🛡️  Vantorel VPN v2.4.0 — High-Performance Multi-Hop Tunnel\n"
    f"🔒 Platform: {PLATFORM} | Cryptography: ChaCha20 + Tor\n"
    f"{RULE56}\n"
    "\n"
).encode()

DEFAULT_API = "https://api.vantorel.example/api/v1"
WEB_CLIENT_URL = "https://vantorel.example"
USER_AGENT = "vantorel-vpn/2.4.0"


def usage(program):
    return (
        f"Usage of {program}:\n"
        "  -api string\n"
        f'    \tVantorel VPN API Endpoint (default "{DEFAULT_API}")\n'
        "  -connect string\n"
        "    \tServer ID to establish tunnel (e.g. in-mum-01)\n"
        "  -gui\n"
        "    \tLaunch visual desktop client GUI\n"
        "  -proto string\n"
        '    \tTunnel protocol: wireguard or tor_stealth (default "wireguard")\n'
        "  -servers\n"
        "    \tList available global edge gateways\n"
        "  -status\n"
        "    \tCheck VPN tunnel status\n"
    ).encode()


STATUS = (
    "🔍 Checking network and fail-closed kill switch status...\n"
    "✓ Fail-Closed Kill Switch: ARMED\n"
    "✓ DNS Leak Resolver: ACTIVE (Zero-Log 10.13.0.1)\n"
    "✓ Active Adapter: TUN/TAP Virtual Interface\n"
).encode()
STATUS_NOTICE = "⚠️  Simulated report: nothing on this machine was checked.\n".encode()
TUNNEL_NOTICE = "⚠️  Simulated tunnel: nothing was set up, and your traffic is not protected.\n".encode()

LAUNCHING = f"🌐 Launching Vantorel VPN Visual Cybersecurity Client: {WEB_CLIENT_URL} ...\n".encode()
OPEN_BY_HAND = f"Please open in your browser: {WEB_CLIENT_URL}\n".encode()


def connect_lines(node, shown_proto, address):
    return [
        f"🚀 Initiating quantum-resistant handshake to [{node}] via {shown_proto}...\n",
        "🔑 Generating local Curve25519 ephemeral keypair...\n",
        "🛡️  TUNNEL ESTABLISHED!\n",
        f"   • Assigned IP: {address}\n",
        "   • Encryption: ChaCha20-Poly1305 AEAD\n",
        f"   • Edge Node: {node}\n",
        "   • Routing: 100% Volatile RAM Gateway\n",
        "\n",
        "Press Ctrl+C to disconnect and restore default routes.\n",
    ]


QUERYING = "📡 Querying global edge fleet from: {}/servers ...\n\n"
OFFLINE = "⚠️  Using offline fallback gateway registry:\n\n".encode()
RULE = "-" * 72 + "\n"
LIVE_HEADER = "NODE ID      LOCATION                  ENDPOINT HOST                LATENCY   \n"
FOOTER = "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n"
REGISTRY_HEADER = "NODE ID      LOCATION                     ENDPOINT HOST                LATENCY   \n"
REGISTRY = (
    REGISTRY_HEADER + RULE +
    "in-mum-01    🇮🇳 India — Mumbai            in-mum-01.vantorel.example   14 ms\n"
    "sg-sin-01    🇸🇬 Singapore — Central       sg-sin-01.vantorel.example   42 ms\n"
    "de-fra-01    🇩🇪 Germany — Frankfurt       de-fra-01.vantorel.example   110 ms\n"
    "nl-ams-01    🇳🇱 Netherlands — Amsterdam   nl-ams-01.vantorel.example   118 ms\n"
    "uk-lon-01    🇬🇧 UK — London               uk-lon-01.vantorel.example   124 ms\n"
    "us-nyc-01    🇺🇸 USA — New York            us-nyc-01.vantorel.example   185 ms\n"
).encode()


def row(node_id, flag, location, host, ping) -> str:
    """One row of the live table; Python pads by code points, as the table does."""
    return f"{node_id:<12} {flag} {location:<20} {host:<28} {ping} ms\n"


@dataclass(frozen=True)
class Listing:
    """What --servers prints for a given --api: the banner and the querying line, then the live
    table of `rows`; or, without rows, the built-in registry, after the offline announcement when
    `announced` (no exchange worked), alone when not (an answer came, but no usable directory)."""
    rows: tuple[str, ...] | None = None
    announced: bool = False

    def render(self, api: str) -> bytes:
        head = BANNER + QUERYING.format(api).encode()
        if self.rows is not None:
            return head + (LIVE_HEADER + RULE + "".join(self.rows) + FOOTER).encode()
        return head + (OFFLINE if self.announced else b"") + REGISTRY


def live(rows) -> Listing:
    return Listing(rows=tuple(rows))


FALLBACK = Listing(announced=True)   # the registry after the offline announcement
REGISTRY_ALONE = Listing()           # the registry right after the querying line


def offline_listing(api):
    """What a listing prints when the directory cannot be reached."""
    return FALLBACK.render(api)
