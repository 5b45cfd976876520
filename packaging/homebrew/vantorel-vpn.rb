# Homebrew formula for the macOS build of vantorel-vpn. Homebrew installs formulae from taps only;
# README.md shows how to install this one from a local tap.
#
# `make dist` writes `url` and `sha256` for the source tarball of the commit it archives. Set the
# build-time settings in `install` to the service's real hosts before publishing the formula.
class VantorelVpn < Formula
  desc "Command-line client of the Vantorel VPN service"
  homepage "https://vantorel.example"
  url "https://vantorel.example/releases/vantorel-vpn-2.4.0.tar.gz"
  sha256 "6df61a1e78f93ef444d07d7ee6402c56d07d3ea6b9e13603e6af9f1dd8bc20d1"
  head "https://vantorel.example/git/vantorel-vpn.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "pkgconf" => :build # CMake finds libcurl and utf8proc through pkg-config
  # The directory client uses libcurl's *_PROTOCOLS_STR options (7.85.0 and later); the system
  # libcurl of macOS 12 is 7.79.1, that of macOS 13 is 7.87.0.
  depends_on macos: :ventura
  depends_on "utf8proc"

  uses_from_macos "curl"

  def install
    # The build-time settings. The defaults name reserved hosts, so that the build contacts no
    # third party; the product build names the service's own.
    settings = {
      "ProductName"    => "Vantorel VPN",
      "ProductVersion" => version.to_s,
      "DefaultApiBase" => "https://api.vantorel.example/api/v1",
      "WebClientUrl"   => "https://vantorel.example",
    }
    args = settings.map { |name, value| "-D#{name}=#{value}" }
    # std_cmake_args sets a Release build, the SDK and BUILD_TESTING=OFF, so neither GoogleTest
    # nor Python is needed.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"

    # The CMake install puts the bash completion where bash-completion 2 looks on Linux; both of
    # Homebrew's bash-completion formulae read etc/bash_completion.d.
    bash_completion.install share/"bash-completion/completions/vantorel-vpn"
  end

  test do
    arch = Hardware::CPU.arm? ? "arm64" : "amd64"
    os = OS.mac? ? "darwin" : "linux"

    # The status report is fixed text; its notice goes to standard error.
    report = shell_output("#{bin}/vantorel-vpn --status 2>/dev/null")
    assert_match "Vantorel VPN v#{version}", report
    assert_match "Platform: #{os}/#{arch}", report
    assert_match "Fail-Closed Kill Switch: ARMED", report
    assert_match "Simulated report", shell_output("#{bin}/vantorel-vpn --status 2>&1 >/dev/null")

    # Nothing listens on the port: the listing announces the fallback and prints the built-in list.
    listing = shell_output("#{bin}/vantorel-vpn --servers --api http://127.0.0.1:#{free_port}/api/v1")
    assert_match "Using offline fallback gateway registry", listing
    assert_match "us-nyc-01", listing

    # An option error ends the run with status 2 and the usage text.
    errors = shell_output("#{bin}/vantorel-vpn --bogus 2>&1", 2)
    assert_match "flag provided but not defined: -bogus", errors
    assert_match "-connect string", errors

    assert_path_exists man1/"vantorel-vpn.1"
    assert_path_exists bash_completion/"vantorel-vpn"
    assert_path_exists zsh_completion/"_vantorel-vpn"
    assert_path_exists fish_completion/"vantorel-vpn.fish"
  end
end
