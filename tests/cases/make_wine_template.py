"""Makes the Wine prefix that each Wine test copies its own from, or brings
it up to date, as a session in it does: ctest runs it before those tests,
which then run side by side. What a killed run left of its copies goes
first.

    make_wine_template.py TEMPLATE
"""

import sys

import wine_runs

wine_runs.remove_left_copies(sys.argv[1])
wine_runs.WineSession(sys.argv[1]).close()
