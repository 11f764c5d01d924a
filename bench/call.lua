-- wrk script: one call on an open session, as a page posts it; the call's form field comes
-- from VELANTO_CALL_FIELD.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Origin"] = "https://bench.test"
wrk.body = "Parameter=" .. os.getenv("VELANTO_CALL_FIELD")
