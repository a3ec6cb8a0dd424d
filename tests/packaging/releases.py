"""The two releases make-release-fixtures builds, and the texts their programs show."""

OLD = "0.7.0"  # installed first
NEW = "0.8.0"  # what the repository offers


def app_version(release):
    """The version text the program of `release` reports."""
    return release + "-a"


def package_name(release, machine=False):
    """The per-user package's file name, or with `machine` the package for IT's."""
    return "zelvo-murek-%s%s.msi" % (release, "-machine" if machine else "")


def banner(release=None):
    """The first line of each run's log; without a release, the part every run's has."""
    return "Starting Zelvo Murek" + ("" if release is None else " (v%s)" % app_version(release))
