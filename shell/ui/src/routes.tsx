import { createHashRouter, type RouteObject } from 'react-router-dom';
import ControllerListPage from './pages/controller/ControllerListPage';
import Pending from './pages/Pending';
import RootLayout from './session/RootLayout';
import StartPage from './session/StartPage';

/**
 * Every route of the page. Pages still being built show a placeholder; each
 * replaces its own line here.
 */
export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <StartPage /> },
      { path: 'login', element: <Pending /> },
      { path: 'settings/controller', element: <ControllerListPage /> },
      { path: 'settings/certificate', element: <Pending /> },
      {
        path: 'main',
        element: <Pending />,
        children: [
          { index: true, element: <Pending /> },
          { path: 'gateway', element: <Pending /> },
          {
            path: 'settings',
            element: <Pending />,
            children: [
              { index: true, element: <Pending /> },
              { path: 'password', element: <Pending /> },
              { path: 'certificate', element: <Pending /> },
              { path: 'security', element: <Pending /> },
              { path: 'logout', element: <Pending /> },
              { path: 'about', element: <Pending /> },
            ],
          },
        ],
      },
    ],
  },
];

export const createRouter = () => createHashRouter(routes);
