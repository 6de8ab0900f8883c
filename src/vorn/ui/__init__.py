"""The flows viewer of `python -m vorn ui`: a local web page of a journal's flows, their
steps and, from the event feed, a timeline of each step's attempts.

`journal` reads the journal through the core (one handle, the core's paged listing);
`feed` reads the event feed's files; `timeline` draws a flow's steps as inline SVG; `app`
serves the pages (aiohttp and Jinja2, the `ui` extra). The templates and the stylesheet
and script live beside them, in `templates/` and `static/`.
"""
